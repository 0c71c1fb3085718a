// The API a run_script program sees, evaluated before it in the same engine.
// It takes the five bridge functions off the global object, so the script
// reaches the driver only through `quv`, and reports how the script's promise
// settled through `__settle`.
"use strict";
(function () {
  const host = globalThis.__host;
  const done = globalThis.__done;
  const log = globalThis.__log;
  const settled = globalThis.__settled;
  const failure = globalThis.__failure;
  delete globalThis.__host;
  delete globalThis.__failure;
  delete globalThis.__done;
  delete globalThis.__log;
  delete globalThis.__settled;

  const stringify = JSON.stringify;

  const indexOf = String.prototype.indexOf;
  const charCodeAt = String.prototype.charCodeAt;

  // The innermost frame of the script: its first "script.js:<line>". A plain
  // scan: matching a pattern on every call cost more than the call's own work.
  function scriptLine(stack) {
    if (typeof stack !== "string") return 0;
    for (let at = indexOf.call(stack, "script.js:"); at >= 0; at = indexOf.call(stack, "script.js:", at + 1)) {
      let line = 0;
      let i = at + 10;
      for (; i < stack.length; ++i) {
        const c = charCodeAt.call(stack, i);
        if (c < 48 || c > 57) break;
        line = line * 10 + (c - 48);
      }
      if (i > at + 10) return line;
    }
    return 0;
  }

  function show(value) {
    if (typeof value === "string") return value;
    if (value instanceof Error) return value.name + ": " + value.message;
    try {
      const text = stringify(value);
      if (text !== undefined) return text;
    } catch (e) {
      // falls through to the string form
    }
    try {
      return String(value);
    } catch (e) {
      return Object.prototype.toString.call(value);
    }
  }

  class QuvError extends Error {
    constructor(op, reply) {
      super(op + " failed: " + reply.error);
      this.name = "QuvError";
      this.op = op;
      this.code = reply.code ? reply.code : null;
      this.call = typeof reply.call === "number" ? reply.call : null;
      this.line = reply.line ? reply.line : null;
    }
  }

  // What the host answers a failed call with; the failure itself it keeps
  // for `failure()`.
  const FAILED = Object.freeze(Object.create(null));

  // One driver call: blocks until the driver answered. The host reads the
  // arguments as their JSON text would read, finds the script line that made
  // the call in the engine's frames and hands the result over as values.
  function call(op, args) {
    const result = host(op, args === undefined ? {} : args, FAILED);
    if (result === FAILED) throw new QuvError(op, failure());
    return result;
  }

  const consoleObject = {};
  for (const level of ["log", "info", "warn", "error", "debug"]) {
    consoleObject[level] = function (...values) {
      log(level, values.map(show).join(" "));
    };
  }
  globalThis.console = Object.freeze(consoleObject);

  globalThis.__settle = function (promise) {
    promise.then(
      (value) => {
        let text;
        try {
          text = stringify({ ok: true, value: value === undefined ? null : value });
        } catch (e) {
          text = stringify({ ok: true, value: show(value), note: "not JSON: " + show(e) });
        }
        done(text);
      },
      (reason) => {
        const error = reason instanceof Error;
        const field = (key) => (reason !== null && typeof reason === "object" && reason[key] !== undefined ? reason[key] : null);
        let line = error ? scriptLine(reason.stack) : 0;
        if (!line) line = typeof field("line") === "number" ? field("line") : null;
        const settled = {
          ok: false,
          name: error && typeof reason.name === "string" ? reason.name : null,
          message: error && typeof reason.message === "string" ? reason.message : show(reason),
          line: line,
          op: typeof field("op") === "string" ? field("op") : null,
          code: typeof field("code") === "string" ? field("code") : null,
          call: typeof field("call") === "number" ? field("call") : null,
        };
        done(stringify(settled));
      });
  };

  const objectOr = (value) => (value !== null && typeof value === "object" ? value : {});
  const merge = (...parts) => Object.assign({}, ...parts);
  const TARGET_KEYS = ["role", "name", "label", "nth", "element_token", "x", "y", "timeout_ms"];

  function whereOf(app) {
    return app.pinned ? { pid: app.pid, window_id: app.windowId } : { pid: app.pid };
  }

  function windowOf(app) {
    return { pid: app.pid, window_id: app.windowId };
  }

  function target(app, on) {
    if (on === undefined || on === null) return {};
    if (typeof on === "string") return { element_token: on };
    if (typeof on === "number") {
      if (app.snapshotId === null) {
        throw new Error(`element ${on} needs a getState() first, or pass a token string or {role, name}`);
      }
      return { element_token: app.snapshotId + ":" + on };
    }
    if (Array.isArray(on)) return { x: on[0], y: on[1] };
    if (typeof on === "object") {
      const picked = {};
      for (const key of TARGET_KEYS) if (on[key] !== undefined) picked[key] = on[key];
      return picked;
    }
    throw new Error("cannot target " + show(on));
  }

  function keysOf(keys) {
    if (Array.isArray(keys)) return keys;
    return String(keys).split("+").map((k) => k.trim()).filter((k) => k.length > 0);
  }

  class App {
    constructor(reply, pinned) {
      this.pid = reply.pid;
      this.windowId = reply.window_id;
      this.name = reply.app === undefined ? null : reply.app;
      this.title = reply.title === undefined ? null : reply.title;
      this.snapshotId = null;
      this.pinned = pinned;
    }

    async window() {
      const reply = call("get_app", whereOf(this));
      this.windowId = reply.window_id;
      if (reply.title) this.title = reply.title;
      return reply;
    }

    async getState(options) {
      await this.window();
      const state = call("get_window_state", merge(windowOf(this), objectOr(options)));
      if (state && state.snapshot_id) this.snapshotId = state.snapshot_id;
      return state;
    }

    async query(selector) {
      return call("find", merge(whereOf(this), objectOr(selector)));
    }

    async waitFor(selector, options) {
      return call("wait_for", merge(whereOf(this), objectOr(selector), objectOr(options)));
    }

    async verify(expect, options) {
      await this.window();
      return call("verify_state",
        merge(windowOf(this), { expect: Array.isArray(expect) ? expect : [expect] }, objectOr(options)));
    }

    async click(on, options) {
      return call("click", merge(whereOf(this), target(this, on), objectOr(options)));
    }

    async doubleClick(on, options) {
      return call("double_click", merge(whereOf(this), target(this, on), objectOr(options)));
    }

    async rightClick(on, options) {
      return call("right_click", merge(whereOf(this), target(this, on), objectOr(options)));
    }

    async typeText(text, on, options) {
      return call("type_text", merge(whereOf(this), target(this, on), { text: String(text) }, objectOr(options)));
    }

    async pressKey(key, on, options) {
      const keys = keysOf(key);
      if (keys.length > 1) return this.hotkey(keys, on, options);
      return call("press_key", merge(whereOf(this), target(this, on), { key: keys[0] }, objectOr(options)));
    }

    async hotkey(keys, on, options) {
      return call("hotkey", merge(whereOf(this), target(this, on), { keys: keysOf(keys) }, objectOr(options)));
    }

    async scroll(on, direction, amount, options) {
      return call("scroll", merge(whereOf(this), target(this, on),
        { direction: direction === undefined ? "down" : direction }, objectOr(options),
        amount === undefined ? {} : { amount: amount }));
    }

    async setValue(on, value, options) {
      return call("set_value", merge(whereOf(this), target(this, on), { value: String(value) }, objectOr(options)));
    }

    async drag(from, to, options) {
      await this.window();
      return call("drag", merge(windowOf(this),
        { from_x: from[0], from_y: from[1], to_x: to[0], to_y: to[1] }, objectOr(options)));
    }

    async zoom(rect, options) {
      await this.window();
      const r = Array.isArray(rect) ? { x1: rect[0], y1: rect[1], x2: rect[2], y2: rect[3] }
        : { x1: rect.x1, y1: rect.y1, x2: rect.x2, y2: rect.y2 };
      return call("zoom", merge(windowOf(this), r, objectOr(options)));
    }
  }
  Object.freeze(App.prototype);
  Object.freeze(App);

  const quv = Object.freeze({
    computer: Object.freeze({ target: call("platform", {}) }),

    async getApp(which) {
      if (which === undefined || which === null) {
        throw new Error("getApp needs an app name, bundle id, or {pid, windowId}");
      }
      let args = {};
      if (typeof which === "string") {
        args = { app: which };
      } else {
        if (which.pid !== undefined) args.pid = which.pid;
        if (which.windowId !== undefined) args.window_id = which.windowId;
        if (which.window_id !== undefined) args.window_id = which.window_id;
        if (which.app !== undefined) args.app = which.app;
        if (which.title !== undefined) args.window = which.title;
      }
      const reply = call("get_app", args);
      return new App(reply, args.window_id !== undefined || args.window !== undefined);
    },

    async launch(which, options) {
      let launched;
      if (typeof which === "string") {
        launched = /^[\w-]+(\.[\w-]+)+$/.test(which) ? { bundle_id: which } : { name: which };
      } else {
        launched = Object.assign({}, which);
      }
      const result = call("launch_app", merge(launched, objectOr(options)));
      if (result && result.pid) return new App(call("get_app", { pid: result.pid, timeout_ms: 5000 }), false);
      return result;
    },

    async listApps(options) {
      const result = call("list_apps", options);
      return result && result.apps ? result.apps : result;
    },

    async listWindows(options) {
      const result = call("list_windows", options);
      return result && result.windows ? result.windows : result;
    },

    async sleep(ms) {
      call("sleep", { ms: ms });
      return null;
    },

    // The promise an async method would give, made already settled: the
    // driver has answered by the time the host returns.
    call(tool, args) {
      try {
        const op = String(tool);
        const answer = host(op, args === undefined ? {} : args, FAILED, true);
        return answer === FAILED ? settled(new QuvError(op, failure()), true) : answer;
      } catch (error) {
        return settled(error, true);
      }
    },
  });
  Object.defineProperty(globalThis, "quv", { value: quv, writable: false, configurable: false, enumerable: true });
  Object.defineProperty(globalThis, "App", { value: App, writable: false, configurable: false, enumerable: false });
})();
