// Writes the seed corpora of the ncm fuzz targets that need LevelDB files or IndexedDB envelopes: record
// values (plain, Snappy-wrapped, blob-wrapped, version-17 headers) from the V8 vectors, logs and tables
// written by libleveldb itself, and queue JSON texts: a generated queue as the client writes it and small
// ones with the lenient number forms, ties and odd shapes.
//
//   ncm_fuzz_seeds <source root>
//
// Output: src/ncm/testdata/fuzz/{idb_value,log_reader,table_scan,queue}/. Run after tools/ncm_v8_vectors.js.
#include <fmt/format.h>
#include <leveldb/env.h>
#include <leveldb/table_builder.h>
#include <leveldb/write_batch.h>

#include <boost/json.hpp>
#include <filesystem>
#include <iostream>

#include "ncm/queue_for_test.h"
#include "ncm/store_for_test.h"

namespace fs = std::filesystem;
using namespace tarvik::ncm::fixture;

namespace {

void table(const std::string& path, leveldb::CompressionType c, size_t blockSize, int n) {
  leveldb::Options o;
  o.compression = c;
  o.block_size = blockSize;
  leveldb::WritableFile* f = nullptr;
  if (!leveldb::Env::Default()->NewWritableFile(path, &f).ok()) throw std::runtime_error("open " + path);
  {
    leveldb::TableBuilder b(o, f);
    for (int i = 0; i < n; ++i) {
      std::string k = IdbKey(1, 5, 1, fmt::format("k{:04d}", i));
      uint64_t t = (uint64_t(100 + i) << 8) | (i % 9 == 4 ? 0 : 1);
      for (int j = 0; j < 8; ++j) k.push_back(static_cast<char>(t >> (8 * j)));
      b.Add(k, i % 9 == 4 ? "" : IdbValue(V8Chunk("webdata\\file\\lastTimePlayingList", std::string(40, 'a' + i % 26), i)));
    }
    if (!b.Finish().ok()) throw std::runtime_error("finish " + path);
  }
  f->Close();
  delete f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ncm_fuzz_seeds <source root>\n";
    return 2;
  }
  std::string out = std::string(argv[1]) + "/src/ncm/testdata/fuzz/";
  for (const char* d : {"idb_value", "log_reader", "table_scan", "queue"}) fs::create_directories(out + d);

  auto vectors = boost::json::parse(ReadBytes(std::string(argv[1]) + "/src/ncm/testdata/v8_vectors.json"));
  for (const auto& c : vectors.at("cases").as_array()) {
    std::string name(c.at("name").as_string());
    if (name.rfind("chunk_", 0) != 0 && name != "object_nested" && name != "backref_cycle_self") continue;
    std::string v8 = Hex(c.at("hex").as_string());
    WriteBytes(out + "idb_value/" + name + "_plain", IdbValue(v8));
    WriteBytes(out + "idb_value/" + name + "_snappy", IdbValue(v8, Wrap::kSnappy));
  }
  WriteBytes(out + "idb_value/blob", IdbValue("", Wrap::kBlob));
  WriteBytes(out + "idb_value/version17", Hex("01 ff11 ff0d 6f 220161 4902 7b01"));

  WriteBytes(out + "queue/sample", QueueJSON(SampleQueue(6)));
  WriteBytes(out + "queue/lenient_numbers",
             R"({"list":[{"displayOrder":"3","randomOrder":3.0,"track":{"id":"1901371647","name":"晴天",)"
             R"("duration":"269.9e3","artists":[{"name":"A"},{"name":""},{"name":"B"}],)"
             R"("album":{"name":"叶惠美","picUrl":"https://p1.music.126.net/x.jpg"}}},)"
             R"({"displayOrder":null,"randomOrder":"","track":{"id":1e3,"name":"Hello  World","duration":-0}}]})");
  WriteBytes(out + "queue/ties_and_case",
             R"({"LIST":[{"displayOrder":1,"randomOrder":0,"track":{"id":5,"Name":"x","artists":[{"name":"A/B"}]}},)"
             R"({"displayOrder":0,"randomOrder":0,"track":{"id":5,"name":"X ","artists":[{"name":"B、C"}]}},)"
             R"({"displayOrder":1,"randomOrder":-1,"track":{"id":6,"name":" 　","duration":9223372036854775807}}]})");
  WriteBytes(out + "queue/refused_number", R"({"list":[{"displayOrder":"NaN","track":{"id":1e30}}]})");
  WriteBytes(out + "queue/empty_list", R"({"list":[],"current":0})");

  fs::path tmp = fs::temp_directory_path() / "ncm-seeds";
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  {
    StoreWriter w((tmp / "small").string());
    w.Put(IdbKey(1, 5, 1, "a"), IdbValue(V8Chunk("f", "one", 0)));
    leveldb::WriteBatch b;
    b.Put(IdbKey(1, 5, 1, "b"), IdbValue(V8Chunk("f", "two", 3), Wrap::kSnappy));
    b.Delete(IdbKey(1, 5, 1, "a"));
    w.Write(b);
    WriteBytes(out + "log_reader/small.log", ReadBytes(FilesEndingIn((tmp / "small").string(), ".log").at(0)));
  }
  {
    StoreWriter w((tmp / "spanning").string());
    w.Put(IdbKey(1, 5, 1, "big"), IdbValue(V8Chunk("f", std::string(40000, 'x'), 0)));
    w.Put(IdbKey(1, 5, 1, "c"), "3");
    WriteBytes(out + "log_reader/spanning.log", ReadBytes(FilesEndingIn((tmp / "spanning").string(), ".log").at(0)));
  }
  table((tmp / "snappy.ldb").string(), leveldb::kSnappyCompression, 512, 40);
  table((tmp / "plain.ldb").string(), leveldb::kNoCompression, 256, 12);
  WriteBytes(out + "table_scan/snappy.ldb", ReadBytes((tmp / "snappy.ldb").string()));
  WriteBytes(out + "table_scan/plain.ldb", ReadBytes((tmp / "plain.ldb").string()));
  fs::remove_all(tmp);
  std::cout << "seeds written to " << out << "\n";
  return 0;
}
