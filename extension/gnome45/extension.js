// Entry point of the GNOME Shell 45+ build: hands the shell's libraries to the shared bridge and starts it
// on enable. The work is in bridge.js, which is the same file in both builds.

import Gio from 'gi://Gio';
import Meta from 'gi://Meta';
import Shell from 'gi://Shell';
import * as Main from 'resource:///org/gnome/shell/ui/main.js';
import * as AppFavorites from 'resource:///org/gnome/shell/ui/appFavorites.js';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

import {Bridge} from './bridge.js';

export default class TarvikExtension extends Extension {
    enable() {
        this._bridge = new Bridge({Gio, Meta, Shell, Main, AppFavorites}, global);
        this._bridge.enable();
    }

    disable() {
        this._bridge?.disable();
        this._bridge = null;
    }
}
