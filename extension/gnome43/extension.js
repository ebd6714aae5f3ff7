// Entry point of the GNOME Shell 43–44 build: hands the shell's libraries to the shared bridge and starts
// it on enable. The work is in bridge.js, which is the same file in both builds.

'use strict';

const {Gio, Meta, Shell} = imports.gi;
const Main = imports.ui.main;
const AppFavorites = imports.ui.appFavorites;
const Me = imports.misc.extensionUtils.getCurrentExtension();

class TarvikExtension {
    enable() {
        this._bridge = new Me.imports.bridge.Bridge({Gio, Meta, Shell, Main, AppFavorites}, global);
        this._bridge.enable();
    }

    disable() {
        this._bridge?.disable();
        this._bridge = null;
    }
}

/* exported init */
function init() {
    return new TarvikExtension();
}
