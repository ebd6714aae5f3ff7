// The desktop bridge of tarvik-agent: a D-Bus service on the user's session bus that lists the shell's
// windows and applications as JSON and activates one of them on request. The agent calls it; it holds no
// state between calls and answers every list from the shell's own state at that moment.
//
// This file is the one implementation shared by both builds of the extension. It imports nothing itself:
// the entry point of each build (extension.js of the GNOME 43–44 build with the legacy `imports`, and of
// the GNOME 45+ build with ES modules) hands it the libraries, so the same text runs in both. The 43–44
// build ships it as it is (a legacy module exports its `var` bindings); the 45+ build appends one
// `export` line when it is packed.
//
// Runs on the shell's main thread only, like everything in an extension.

'use strict';

var BUS_NAME = 'cn.pellmoor.Tarvik';
var OBJECT_PATH = '/cn/pellmoor/Tarvik';

// The interface the agent calls. Only this one interface may be in the XML: the GJS wrapper exports the
// first <interface> it finds and nothing else.
var INTERFACE_XML = `
<node>
  <interface name="cn.pellmoor.Tarvik">
    <method name="ListWindows">
      <arg type="s" direction="out" name="windows"/>
    </method>
    <method name="ListApps">
      <arg type="s" direction="out" name="apps"/>
    </method>
    <method name="ActivateWindow">
      <arg type="t" direction="in" name="id"/>
      <arg type="b" direction="out" name="activated"/>
    </method>
    <method name="ActivateApp">
      <arg type="s" direction="in" name="desktopId"/>
      <arg type="b" direction="out" name="activated"/>
    </method>
  </interface>
</node>`;

var Bridge = class Bridge {
    // `libs` holds Gio, Meta and Shell (GI modules) and Main and AppFavorites (shell modules); `shell` is
    // the shell's `global` object.
    constructor(libs, shell) {
        this._libs = libs;
        this._global = shell;
        this._exported = null;
        this._nameId = 0;
    }

    // Exports the object and asks for the well-known name. The name is owned a moment later (the bus
    // answers asynchronously); until then callers get ServiceUnknown, as when the extension is off.
    enable() {
        const {Gio} = this._libs;
        const connection = Gio.DBus.session;
        this._exported = Gio.DBusExportedObject.wrapJSObject(INTERFACE_XML, this);
        this._exported.export(connection, OBJECT_PATH);
        this._nameId = Gio.bus_own_name_on_connection(connection, BUS_NAME,
            Gio.BusNameOwnerFlags.NONE, null,
            () => console.warn(`tarvik: lost the session bus name ${BUS_NAME}, or another program holds it`));
    }

    // Releases the name and removes the object, so that a later enable() starts from nothing: no shell
    // restart is needed between the two.
    disable() {
        const {Gio} = this._libs;
        if (this._nameId) {
            Gio.bus_unown_name(this._nameId);
            this._nameId = 0;
        }
        if (this._exported) {
            this._exported.unexport();
            this._exported = null;
        }
    }

    // D-Bus method: the windows a task bar would show, the top of the stack first, as a JSON array.
    ListWindows() {
        const tracker = this._libs.Shell.WindowTracker.get_default();
        const windows = this._listedWindows().map(w => {
            const app = tracker.get_window_app(w);
            return {
                id: w.get_id(),
                title: w.get_title() ?? '',
                appId: app?.get_id() ?? '',
                appName: app?.get_name() ?? '',
                focused: w.has_focus(),
                minimized: Boolean(w.minimized),
                // A window shown on every workspace belongs to none of them.
                workspace: w.is_on_all_workspaces() ? -1 : w.get_workspace()?.index() ?? -1,
            };
        });
        return JSON.stringify(windows);
    }

    // D-Bus method: the applications a launcher would offer (installed and shown in menus), the favourites
    // and every running application, sorted by name, as a JSON array.
    ListApps() {
        const {Shell, AppFavorites} = this._libs;
        const appSys = Shell.AppSystem.get_default();
        const favorites = AppFavorites.getAppFavorites();
        const apps = new Map();
        const add = app => {
            if (app && !apps.has(app.get_id()))
                apps.set(app.get_id(), app);
        };
        for (const info of appSys.get_installed()) {
            if (info.should_show())
                add(appSys.lookup_app(info.get_id()));
        }
        favorites.getFavorites().forEach(add);
        appSys.get_running().forEach(add);

        const list = [...apps.values()].map(app => ({
            id: app.get_id(),
            name: app.get_name() ?? '',
            icon: this._iconName(app.get_icon()),
            running: app.get_state() !== Shell.AppState.STOPPED,
            favorite: favorites.isFavorite(app.get_id()),
            windows: app.get_windows().filter(w => this._isListed(w)).length,
        }));
        list.sort((a, b) => a.name.localeCompare(b.name) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
        return JSON.stringify(list);
    }

    // D-Bus method: brings the listed window `id` to the front, on its workspace, unminimized and focused.
    // False when no listed window has that id.
    ActivateWindow(id) {
        // Window ids are 64-bit; compared as decimal text, so the test does not depend on whether this GJS
        // hands a `t` argument over as a Number or a BigInt.
        const want = String(id);
        const window = this._listedWindows().find(w => String(w.get_id()) === want);
        if (!window)
            return false;
        // A current server time: a zero or stale one would let focus-stealing prevention refuse the focus.
        const display = this._global.display;
        const time = display.get_current_time_roundtrip?.() ?? this._global.get_current_time();
        this._libs.Main.activateWindow(window, time);
        return true;
    }

    // D-Bus method: activates the application with desktop id `desktopId` as its launcher icon would (its
    // most recent window, or a new instance when it is not running). False when the shell knows no such
    // application.
    ActivateApp(desktopId) {
        const {Shell, Main} = this._libs;
        const appSys = Shell.AppSystem.get_default();
        // Applications without a desktop file ("window:…" ids) are only found among the running ones.
        const app = appSys.lookup_app(desktopId) ??
            appSys.get_running().find(a => a.get_id() === desktopId);
        if (!app)
            return false;
        app.activate();
        Main.overview.hide();
        return true;
    }

    // Every window a task bar would show: no override-redirect windows (menus, tooltips, drag icons) and
    // none that ask to be skipped (docks, desktop icons, some dialogs). Top of the stack first. (Mutter
    // marks override-redirect windows skip-taskbar too; the list does not count on it.)
    _listedWindows() {
        const display = this._global.display;
        const windows = display.list_all_windows().filter(w => this._isListed(w));
        return display.sort_windows_by_stacking(windows).reverse();
    }

    _isListed(window) {
        return !this._isOverrideRedirect(window) && !window.is_skip_taskbar();
    }

    _isOverrideRedirect(window) {
        if (typeof window.is_override_redirect === 'function')
            return window.is_override_redirect();
        // Should a Mutter drop the call, the window types that only override-redirect windows have.
        const T = this._libs.Meta.WindowType;
        return [T.DROPDOWN_MENU, T.POPUP_MENU, T.TOOLTIP, T.NOTIFICATION, T.COMBO, T.DND, T.OVERRIDE_OTHER]
            .includes(window.get_window_type());
    }

    // What the agent's icon route can render: the first name of a themed icon, or the path of a file
    // icon. Other icons (bytes, emblems) have neither and give "".
    _iconName(icon) {
        const {Gio} = this._libs;
        if (icon instanceof Gio.ThemedIcon)
            return icon.get_names()[0] ?? '';
        if (icon instanceof Gio.FileIcon)
            return icon.get_file().get_path() ?? '';
        return '';
    }
};
