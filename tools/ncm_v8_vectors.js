#!/usr/bin/env node
// Writes V8 wire-format test vectors made by Node's own serializer (v8.serialize), each with the value our
// reader must give, printed the way tarvik::ncm::Show prints it (or the error it must give).
//
//   node tools/ncm_v8_vectors.js [source root]
//
// Output: src/ncm/testdata/v8_vectors.json and one seed file per vector in
// src/ncm/testdata/fuzz/v8_parse/. Rerun after changing a case and commit both.
'use strict';
const fs = require('fs');
const path = require('path');
const v8 = require('v8');

const root = process.argv[2] || path.join(__dirname, '..');
const cases = [];
function ok(name, value, expect) {
  cases.push({ name, hex: v8.serialize(value).toString('hex'), expect });
}
function bad(name, value, error) {
  cases.push({ name, hex: v8.serialize(value).toString('hex'), error });
}

// A chain of `levels` objects, each the only property ("a") of the one before, the innermost empty.
function chain(levels) {
  let v = {};
  for (let i = 1; i < levels; i++) v = { a: v };
  return v;
}
function chainText(levels) {
  return '{"a":'.repeat(levels - 1) + '{}' + '}'.repeat(levels - 1);
}
function arrayChain(levels) {
  let v = [];
  for (let i = 1; i < levels; i++) v = [v];
  return v;
}

// Primitives and plain objects.
ok('top_int', 42, '42');
ok('top_string', 'hello', '"hello"');
ok('top_true', true, 'true');
ok('object_plain', { a: 1, b: 'x', c: true, d: null, e: undefined, f: false },
  '{"a":1,"b":"x","c":true,"d":null,"e":null,"f":false}');
ok('object_nested', { track: { id: 1901371647, name: '晴天', artists: [{ name: '周杰伦' }] } },
  '{"track":{"artists":[{"name":"周杰伦"}],"id":1901371647,"name":"晴天"}}');
ok('object_integer_keys', { 10: 'b', 1: 'a', x: 2 }, '{"1":"a","10":"b","x":2}');
ok('object_empty', {}, '{}');

// Arrays: dense, holey (V8 writes those as sparse), sparse, with extra properties.
ok('array_dense', [1, 'two', 3.5, null, [true]], '[1,"two",3.5,null,[true]]');
ok('array_empty', [], '[]');
ok('array_holes', [1, , 3], '{"0":1,"2":3}'); // eslint-disable-line no-sparse-arrays
{
  const a = [];
  a[1000] = 'x';
  ok('array_sparse', a, '{"1000":"x"}');
}
{
  const a = [1, 2];
  a.note = 'n';
  ok('array_dense_extra_property', a, '[1,2]');
}
{
  const a = [];
  a[5] = 1;
  a.k = 'v';
  ok('array_sparse_extra_property', a, '{"5":1,"k":"v"}');
}

// Strings: one-byte (Latin-1), two-byte with pairs and lone surrogates, escapes.
ok('string_one_byte_latin1', 'café ÿ', '"café ÿ"');
ok('string_two_byte', '中文🎵', '"中文🎵"');
ok('string_lone_high_surrogate', 'a\uD800b', '"a\uFFFDb"');
ok('string_lone_low_surrogate', '\uDC00x', '"\uFFFDx"');
ok('string_reversed_pair', '\uDC00\uD800', '"\uFFFD\uFFFD"');
ok('string_high_at_end', 'z\uD83D', '"z\uFFFD"');
ok('string_empty', '', '""');
ok('string_escapes', 'q"\\\n\t\u0001', '"q\\"\\\\\\n\\t\\u0001"');
// A two-byte value after an odd-length key makes V8 write a padding byte first.
ok('string_padded', { ab: '中', abc: '文' }, '{"ab":"中","abc":"文"}');

// Back-references: shared objects and cycles.
{
  const s = { x: 1 };
  ok('backref_shared', [s, s], '[&1{"x":1},*1]');
}
{
  const o = {};
  o.self = o;
  ok('backref_cycle_self', o, '&1{"self":*1}');
}
{
  const a = {};
  const b = { a };
  a.b = b;
  ok('backref_cycle_mutual', a, '&1{"b":{"a":*1}}');
}
{
  const arr = [];
  arr.push(arr);
  ok('backref_array_cycle', arr, '&1[*1]');
}
{
  // Twenty levels of pairs that share their halves: 2^20 leaves if references were followed. The root is
  // reached once (no label); the pair below it is label 1, and so on down to the leaf object, label 20.
  let v = { leaf: 1 };
  for (let i = 0; i < 20; i++) v = [v, v];
  let expect = '';
  for (let i = 1; i <= 19; i++) expect += `[&${i}`;
  expect += '[&20{"leaf":1},*20]';
  for (let i = 19; i >= 1; i--) expect += `,*${i}]`;
  ok('backref_doubling_dag', v, expect);
}

// Numbers: small integers are written as "I", others as doubles; dates carry their time value.
ok('numbers', [2 ** 31, 2 ** 31 - 1, -(2 ** 31), 2 ** 53, -(2 ** 53), 1e21, 1.5e-7, 123.456, -0, 0.1, 1e300,
  NaN, Infinity, -Infinity],
'[2147483648,2147483647,-2147483648,9007199254740992,-9007199254740992,1e+21,1.5e-7,123.456,-0,0.1,1e+300,' +
  'NaN,Infinity,-Infinity]');
ok('negative_ints', [-1, -5, -1000000, 0], '[-1,-5,-1000000,0]');
ok('dates', [new Date(0), new Date(1700000000123), new Date(-86400000)], '[0,1700000000123,-86400000]');

// Nesting: 65 levels are read, 66 are refused.
ok('depth_objects_65', chain(65), chainText(65));
bad('depth_objects_66', chain(66), 'ncm: V8 嵌套过深');
ok('depth_arrays_65', arrayChain(65), '['.repeat(64) + '[]' + ']'.repeat(64));
bad('depth_arrays_66', arrayChain(66), 'ncm: V8 嵌套过深');

// Kinds outside the subset stop the read at their tag.
bad('bigint', 10n, 'ncm: 未知的 V8 标签 0x5a（偏移 2）');
bad('map', new Map(), 'ncm: 未知的 V8 标签 0x3b（偏移 2）');
bad('regexp_in_object', { r: /x/ }, 'ncm: 未知的 V8 标签 0x52（偏移 6）');

// File chunks as the NetEase client stores them.
const queueName = 'webdata\\file\\lastTimePlayingList';
ok('chunk_int_offset', { fileName: queueName, value: '{"list":[', offset: 0 },
  '{"fileName":"webdata\\\\file\\\\lastTimePlayingList","offset":0,"value":"{\\"list\\":["}');
ok('chunk_double_offset', { fileName: queueName, value: '晴天]}', offset: 1.5 },
  '{"fileName":"webdata\\\\file\\\\lastTimePlayingList","offset":1.5,"value":"晴天]}"}');
ok('chunk_two_byte_name', { fileName: '队列', value: 'x', offset: 2 ** 31 },
  '{"fileName":"队列","offset":2147483648,"value":"x"}');

const dataDir = path.join(root, 'src/ncm/testdata');
const seedDir = path.join(dataDir, 'fuzz/v8_parse');
fs.mkdirSync(seedDir, { recursive: true });
for (const c of cases) fs.writeFileSync(path.join(seedDir, c.name), Buffer.from(c.hex, 'hex'));
fs.writeFileSync(path.join(dataDir, 'v8_vectors.json'),
  JSON.stringify({ source: `node ${process.version} v8 ${process.versions.v8}`, cases }, null, 1) + '\n');
console.log(`${cases.length} vectors`);
