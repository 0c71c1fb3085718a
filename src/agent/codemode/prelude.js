// The API of a codemode script, loaded into every engine before the script.
// It locks the built-ins down, defines the script's globals, keeps the
// limits on output and on the store, turns every way a script can end into
// exactly one report to the host, and gives the host a small controller to
// feed results back. It reaches the rest of the system only through `host`.

const stringify = JSON.stringify;
const parse = JSON.parse;
const then = Promise.prototype.then;
const rejected = Promise.reject.bind(Promise);

const STORE_VALUE_LIMIT = 256 * 1024;
const STORE_TOTAL_LIMIT = 1024 * 1024;
const OUTPUT_CHARS_LIMIT = 16 * 1024 * 1024;
const OUTPUT_CALLS_LIMIT = 100000;
const DEFAULT_SEARCH_LIMIT = 8;
const SUGGESTIONS = 5;
const LISTED_TOOLS = 20;

const STORE_HINT = "store() is for small state such as IDs or summaries. Show images with image(), keep large data in "
  + "variables, or write it to a file with a tool.";
const IMAGE_EXPECTS = "image expects a non-empty image URL string, an object with image_url, or an image block "
  + "{ type: \"image\", data, mimeType }";
const STALLED = "Error: The script is waiting on a promise that can never settle: no tool call is pending, and "
  + "timers do not exist here.";

// Freezes the built-ins (the host walks them); these are the objects no
// global names.
function lockDown(host) {
  const roots = [
    Object.getPrototypeOf(function* () {}),
    Object.getPrototypeOf(async function () {}),
    Object.getPrototypeOf(async function* () {}),
    Object.getPrototypeOf(Int8Array),
    Object.getPrototypeOf([][Symbol.iterator]()),
    Object.getPrototypeOf(new Map()[Symbol.iterator]()),
    Object.getPrototypeOf(new Set()[Symbol.iterator]()),
    Object.getPrototypeOf(""[Symbol.iterator]()),
    Object.getPrototypeOf("".matchAll(/x/g)),
  ];
  if (typeof Iterator === "function") {
    if (typeof Iterator.prototype.map === "function") roots.push(Object.getPrototypeOf(Iterator.prototype.map.call([].values(), (x) => x)));
    if (typeof Iterator.from === "function") roots.push(Object.getPrototypeOf(Iterator.from([].values())));
  }
  host.lockDown(roots);
}

// The host reads text as UTF-8 and refuses lone surrogates. Text with no
// surrogate, and JSON with no \u escape, is left as it is without a
// replacement pass, which costs more than a tool call's own work.
const SURROGATE = /[\uD800-\uDFFF]/;
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;
const SURROGATE_ESCAPE = /\\(?:(u[dD][89a-fA-F][0-9a-fA-F]{2})|[\s\S])/g;

function wellFormed(text) {
  if (typeof text === "string" && !SURROGATE.test(text)) return text;
  return text.replace(LONE_SURROGATE, "\uFFFD");
}

function toJson(value) {
  const json = stringify(value);
  if (json === undefined) return undefined;
  const formed = wellFormed(json);
  if (formed.indexOf("\\u") < 0) return formed;
  return formed.replace(SURROGATE_ESCAPE, (escape, lone) => (lone ? "\\ufffd" : escape));
}

function errorText(error) {
  const head = error.message ? error.name + ": " + error.message : String(error.name);
  const frames = typeof error.stack === "string"
    ? error.stack.split("\n").filter((line) => line.trim() !== "" && !line.includes("codemode-prelude.js"))
    : [];
  return [head, ...frames].join("\n");
}

function format(value) {
  if (typeof value === "string") return value;
  if (value instanceof Error) return errorText(value);
  if (typeof value === "number") return String(value);
  try {
    const json = stringify(value);
    if (json !== undefined) return json;
  } catch {}
  return String(value);
}

// The engine throws null when it has no memory left even for an error, and
// its own InternalError when it has.
function isOutOfMemory(error) {
  return error === null || (error instanceof InternalError && error.message === "out of memory");
}

function outputText(value) {
  if (value === undefined || value === null || (typeof value !== "object" && typeof value !== "function")) {
    return String(value);
  }
  const json = stringify(value);
  return json === undefined ? String(value) : json;
}

function comparable(text) {
  return text.toLowerCase().replace(/[^a-z0-9]/g, "");
}

function detectImageType(base64) {
  const head = base64.slice(0, 16);
  if (head.startsWith("iVBORw0KGg")) return "image/png";
  if (head.startsWith("/9j/") && head[4] !== "9") return "image/jpeg";  // not JPEG-LS
  if (/^R0lGOD[dl]h/.test(head)) return "image/gif";
  if (/^UklG.{8}RUJQ/.test(head)) return "image/webp";
  return undefined;
}

export default function prelude(host, toolsJson, storeJson, outOfMemory) {
  lockDown(host);

  let finished = false;
  const EXIT = Object.freeze({});

  function done(ok, payload) {
    if (finished) return;
    finished = true;
    host.done(ok, payload);
  }

  function describeError(error) {
    if (isOutOfMemory(error)) return outOfMemory;
    try {
      return wellFormed(error instanceof Error ? errorText(error) : "Error: " + format(error));
    } catch {
      return "The script threw a value that cannot be described";
    }
  }

  // Tools.
  const tools = Object.create(null);
  const allTools = [];
  const entries = new Map();
  for (const { name, jsName, description } of parse(toolsJson)) {
    const callName = jsName in tools ? name : jsName;
    if (callName in tools) continue;
    // The host makes each call's promise and keeps it until it settles. It
    // writes the arguments' text itself where that is the text
    // JSON.stringify writes; it sends nothing where only the engine can
    // write it (a toJSON, a getter, a lone surrogate to mend). What throws
    // rejects the call, as it would inside a promise's executor.
    const call = (args) => {
      try {
        const sent = host.call(name, args, false);
        return sent === false ? host.call(name, toJson(args), true) : sent;
      } catch (error) {
        return rejected(error);
      }
    };
    const entry = Object.freeze({ name: callName, description });
    allTools.push(entry);
    for (const key of [callName, name]) {
      if (!(key in tools)) {
        tools[key] = call;
        entries.set(key, entry);
      }
    }
  }
  Object.freeze(tools);
  Object.freeze(allTools);

  function missingTool(key) {
    const wanted = comparable(key);
    const names = allTools.map((entry) => entry.name);
    const exact = names.filter((name) => comparable(name) === wanted);
    const close = exact.length > 0 ? exact : names.filter((name) => {
      const candidate = comparable(name);
      return wanted !== "" && (candidate.includes(wanted) || wanted.includes(candidate));
    });
    let message = "tools." + key + " does not exist.";
    if (close.length > 0) {
      message += " Did you mean " + close.slice(0, SUGGESTIONS).map((name) => "tools." + name).join(", ") + "?";
    } else if (names.length <= LISTED_TOOLS) {
      message += " Available: " + names.join(", ") + ".";
    }
    return message + " ALL_TOOLS lists every tool; searchTools(query) finds tools by topic.";
  }

  const toolsProxy = new Proxy(tools, {
    get(target, key, receiver) {
      // A tool's call function first: tools has no prototype and only data
      // members, so its own read is what Reflect.get would give.
      const found = target[key];
      if (found !== undefined) return found;
      if (typeof key !== "string" || key in target || key in Object.prototype || key === "then" || key === "toJSON") {
        return Reflect.get(target, key, receiver);
      }
      throw new TypeError(missingTool(key));
    },
  });

  // The store.
  const stored = new Map();
  const writes = new Map();
  let storedChars = 0;
  const initial = parse(storeJson);
  for (const key of Object.keys(initial)) {
    stored.set(key, initial[key]);
    storedChars += key.length + initial[key].length;
  }

  function keyOf(fn, key) {
    if (typeof key !== "string") throw new TypeError(fn + "() key must be a string");
    return wellFormed(key);
  }

  function writesPayload() {
    const object = Object.create(null);
    for (const [key, json] of writes) object[key] = json;
    return stringify(object);
  }

  function store(key, value) {
    key = keyOf("store", key);
    const previous = stored.has(key) ? key.length + stored.get(key).length : 0;
    if (value === undefined || value === null) {
      stored.delete(key);
      storedChars -= previous;
      writes.set(key, null);
      return;
    }
    let json;
    try {
      json = toJson(value);
    } catch (error) {
      throw new TypeError("store(" + stringify(key) + ") value is not JSON-serializable: " + format(error));
    }
    if (json === undefined) throw new TypeError("store(" + stringify(key) + ") value is not JSON-serializable");
    if (json.length > STORE_VALUE_LIMIT) {
      throw new RangeError("store(" + stringify(key) + ") value has " + json.length
        + " characters of JSON, more than the limit of " + STORE_VALUE_LIMIT + ". " + STORE_HINT);
    }
    const next = storedChars - previous + key.length + json.length;
    if (next > STORE_TOTAL_LIMIT) {
      throw new RangeError("store is full: stored values would exceed " + STORE_TOTAL_LIMIT
        + " characters of JSON. Delete keys with store(key, undefined). " + STORE_HINT);
    }
    stored.set(key, json);
    storedChars = next;
    writes.set(key, json);
  }

  function load(key) {
    key = keyOf("load", key);
    return stored.has(key) ? parse(stored.get(key)) : undefined;
  }

  // Output.
  let outputChars = 0;
  let outputItems = 0;

  function output(kind, data, mimeType) {
    if (finished) return;
    outputChars += data.length;
    outputItems += 1;
    if (outputChars > OUTPUT_CHARS_LIMIT || outputItems > OUTPUT_CALLS_LIMIT) {
      const error = new RangeError("script output exceeded the limit of " + OUTPUT_CHARS_LIMIT + " characters or "
        + OUTPUT_CALLS_LIMIT + " text(), image(), and console calls. "
        + "Print a summary instead, or write large data to a file with a tool.");
      done(false, describeError(error));
      throw error;
    }
    host.output(kind, kind === "image" ? data : wellFormed(data), mimeType);
  }

  function text(value) {
    let shown;
    try {
      shown = outputText(value);
    } catch (error) {
      throw new TypeError(error instanceof Error ? error.message : String(error));
    }
    output("text", shown);
  }

  function image(value) {
    let url;
    if (typeof value === "string") {
      url = value;
    } else {
      if (typeof value !== "object" || value === null || Array.isArray(value)) throw new TypeError(IMAGE_EXPECTS);
      if (value.image_url !== undefined) {
        if (typeof value.image_url !== "string") throw new TypeError(IMAGE_EXPECTS);
        url = value.image_url;
      } else {
        if (typeof value.type !== "string") throw new TypeError(IMAGE_EXPECTS);
        if (value.type !== "image") throw new TypeError("image only accepts image blocks, got \"" + value.type + "\"");
        if (typeof value.data !== "string" || value.data === "") throw new TypeError("image expected image block data");
        url = /^data:/i.test(value.data) ? value.data : "data:;base64," + value.data;
      }
    }
    if (url === "") throw new TypeError(IMAGE_EXPECTS);
    const colon = url.indexOf(":");
    const scheme = colon < 0 ? "" : url.slice(0, colon).toLowerCase();
    if (scheme === "http" || scheme === "https") {
      throw new TypeError("remote image URLs are not supported in tool outputs. Pass a base64 data URI instead");
    }
    const comma = url.indexOf(",");
    const header = comma < 0 ? [] : url.slice(colon + 1, comma).split(";");
    if (scheme !== "data" || comma < 0 || !header.slice(1).some((part) => part.toLowerCase() === "base64")) {
      throw new TypeError("invalid image output. Pass a base64 data URI instead");
    }
    const data = url.slice(comma + 1).replace(/\s/g, "");
    if (data.length % 4 !== 0 || !/^[A-Za-z0-9+/]+={0,2}$/.test(data)) {
      throw new TypeError("invalid image output. The image data is not valid base64 (truncated or corrupted?)");
    }
    // The data decides the type: providers refuse a declared type that does not match.
    const type = detectImageType(data);
    if (type === undefined) {
      throw new TypeError("invalid image output. The image data is not a PNG, JPEG, GIF, or WebP image");
    }
    output("image", data, type);
  }

  function exit() {
    done(true, writesPayload());
    throw EXIT;
  }

  const log = (...values) => output("console", values.map(format).join(" "));
  const console = Object.freeze({ log, info: log, warn: log, error: log, debug: log });

  async function searchTools(query, options) {
    if (typeof query !== "string") throw new TypeError("searchTools() expects a query string");
    let limit = options?.limit;
    if (limit === undefined || limit === null) limit = DEFAULT_SEARCH_LIMIT;
    if (typeof limit !== "number" || !Number.isInteger(limit) || limit <= 0) {
      throw new TypeError("searchTools() limit must be a positive integer");
    }
    const namespace = options?.namespace;
    if (namespace !== undefined && namespace !== null && typeof namespace !== "string") {
      throw new TypeError("searchTools() namespace must be a string");
    }
    const names = parse(host.search(wellFormed(query), limit, typeof namespace === "string" ? wellFormed(namespace) : undefined));
    return names.filter((name) => entries.has(name)).map((name) => entries.get(name));
  }

  async function describeTool(name) {
    if (typeof name !== "string") throw new TypeError("describeTool() expects a tool name");
    return entries.get(name)?.description;
  }

  async function describeNamespace(name) {
    if (typeof name !== "string") throw new TypeError("describeNamespace() expects a namespace name");
    const json = host.namespace(wellFormed(name));
    return json === undefined ? undefined : parse(json);
  }

  const globals = {
    tools: toolsProxy, ALL_TOOLS: allTools, console, text, image, exit, store, load, searchTools, describeTool,
    describeNamespace,
  };
  for (const key of Object.keys(globals)) {
    Reflect.defineProperty(globalThis, key, { value: globals[key], writable: false, enumerable: true, configurable: false });
  }

  return {
    // A settlement the host does not hand over itself: a failure, or a
    // result its own reading of the JSON refused.
    settle(resolve, reject, ok, payload) {
      if (!ok) {
        reject(new Error(payload));
        return;
      }
      let value;
      try {
        value = parse(payload);
      } catch (error) {
        reject(error);
        return;
      }
      resolve(value);
    },
    run(fn) {
      let result;
      try {
        result = fn(toolsProxy, console);
      } catch (error) {
        done(false, describeError(error));
        return;
      }
      Reflect.apply(then, result, [(value) => {
        if (value !== undefined) {
          try {
            output("text", outputText(value));
          } catch (error) {
            done(false, describeError(error));
            return;
          }
        }
        done(true, writesPayload());
      }, (error) => done(false, describeError(error))]);
    },
    // Asked only while no tool call is unsettled.
    stalled() {
      if (finished) return false;
      done(false, STALLED);
      return true;
    },
  };
}
