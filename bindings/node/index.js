'use strict';
// Keyword spotting on the default microphone, from Node.js.
//
// A thin layer over the Kelmor plain C library (libkelmor_c.so / kelmor_c.dll) through kelmor.node,
// a Node-API addon shipped prebuilt in prebuilds/<platform>-<arch>/, beside the library, the
// engine and the model with its default keywords. The addon loads the library from the folder it
// is given, once per process; one Listener listens at a time.
//
//   const { Listener } = require('kelmor');
//   const listener = new Listener({ keywords: ['hey computer', 'hey jarvis @BUTLER'] });
//   listener.on('wake', ({ keyword, time }) => console.log(keyword, time));
//   listener.start();
//
// Where the library is found: the `library` option (the folder holding it, or the file), else the
// KELMOR_LIBRARY environment variable (the same), else the package's own folder, else the
// system's loader search. The folder of the library must hold the laid-out model, "sherpa-onnx/"
// (kelmor-pack layout). Keywords given as text are laid out by the package's kelmor-pack into a
// copy of the package's own folder in the user's cache (KELMOR_CACHE), made once per set and
// found again by later processes.

const { spawnSync } = require('child_process');
const { EventEmitter } = require('events');
const fs = require('fs');
const os = require('os');
const path = require('path');

const { version } = require('./package.json');

const LIBRARY_ENV = 'KELMOR_LIBRARY';
const CACHE_ENV = 'KELMOR_CACHE';
const WINDOWS = process.platform === 'win32';
const LIBRARY_FILE = WINDOWS ? 'kelmor_c.dll' : 'libkelmor_c.so';
const PACKER_FILE = WINDOWS ? 'kelmor-pack.exe' : 'kelmor-pack';
const MODEL_FOLDER = 'sherpa-onnx';
const CONFIG_FILE = 'kelmor_config.bin'; // the keyword container, written by kelmor-pack
const NOISE_SUPPRESSION = ['adaptive', 'always', 'off'];
// The addon and the native bundle: the library, the engine, the model, kelmor-pack.
const PLATFORM = `${process.platform}-${process.arch}`;
const BUNDLED = path.join(__dirname, 'prebuilds', PLATFORM);

// What kelmor_start answers.
const STARTED = 0;
const NOT_INITIALISED = -1;
const NO_DEVICE = -2;
// The library's levels, 0 to 3; 'silent' lets no line through.
const LEVELS = ['debug', 'info', 'warn', 'error'];
const SILENT = LEVELS.length;

/** Listening could not start, or the package cannot be used here; the message says why. */
class KelmorError extends Error {}
/** The Kelmor C library could not be found or loaded. */
class LibraryNotFoundError extends KelmorError {}
/** The library has no usable model beside it. */
class ModelNotFoundError extends KelmorError {}
/** The default capture device could not be opened. */
class NoDeviceError extends KelmorError {}
/** Keywords given as text could not be used: refused (kelmor-pack's reason), or their folder
 * could not be made. */
class KeywordError extends KelmorError {}
for (const type of [KelmorError, LibraryNotFoundError, ModelNotFoundError, NoDeviceError,
  KeywordError]) {
  Object.defineProperty(type.prototype, 'name', {
    value: type.name,
    writable: true,
    configurable: true,
  });
}

let addon = null;

function binding() {
  if (addon === null) {
    const file = path.join(BUNDLED, 'kelmor.node');
    try {
      addon = require(file);
    } catch (error) {
      throw new KelmorError(
        `this package has no usable addon for ${PLATFORM} (${file}): ${error.message}`,
        { cause: error },
      );
    }
  }
  return addon;
}

function isDirectory(name) {
  return fs.statSync(name, { throwIfNoEntry: false })?.isDirectory() ?? false;
}

function isFile(name) {
  return fs.statSync(name, { throwIfNoEntry: false })?.isFile() ?? false;
}

// The library file named by the argument or the environment (checked, with the model folder
// beside it), else the package's own, else the bare file name for the system's search.
function libraryFile(library) {
  const given = library ?? process.env[LIBRARY_ENV];
  if (!given) {
    const bundled = path.join(BUNDLED, LIBRARY_FILE);
    return isFile(bundled) ? bundled : LIBRARY_FILE;
  }
  let file = path.resolve(String(given));
  if (isDirectory(file)) {
    file = path.join(file, LIBRARY_FILE);
  }
  if (!isFile(file)) {
    throw new LibraryNotFoundError(
      `no Kelmor C library at ${file}; pass library or set ${LIBRARY_ENV} to the folder holding ` +
        `${LIBRARY_FILE} and the Kelmor library`,
    );
  }
  const folder = path.dirname(file);
  const model = path.join(folder, MODEL_FOLDER);
  if (!isDirectory(model)) {
    throw new ModelNotFoundError(
      `no model folder ${model}: lay one out beside the library with kelmor-pack layout ` +
        `--model-dir MODEL_DIR --keywords keywords.txt --dest ${folder}`,
    );
  }
  return file;
}

// The library finds its model beside the name it was loaded by, links not followed: what matters
// is the folder of that name.
function sameFolder(a, b) {
  const folder = (file) => {
    try {
      return fs.realpathSync(path.dirname(file));
    } catch {
      return path.dirname(file);
    }
  };
  return folder(a) === folder(b);
}

// The library file loaded, as this thread's copy of the package knows it; null before.
let loadedFile = null;

// Loads the library (once per process) and answers the addon. `file` is a library file as
// libraryFile() answers it; `keywords` tells that it is a copy with keywords given as text.
function load(file, keywords = false) {
  const native = binding();
  let loaded;
  try {
    loaded = native.load(file);
  } catch (error) {
    if (error.code !== 'ERR_KELMOR_LOAD') {
      throw error;
    }
    throw new LibraryNotFoundError(
      `cannot load ${file}: ${error.message}; pass library or set ${LIBRARY_ENV} to the folder ` +
        `holding ${LIBRARY_FILE} and the Kelmor library`,
      { cause: error },
    );
  }
  if (path.isAbsolute(file) && loaded.path && !sameFolder(file, loaded.path)) {
    throw new KelmorError(alreadyLoaded(loaded.path, keywords));
  }
  loadedFile = loaded.path || file;
  return { native, version: loaded.version, file: loadedFile };
}

function alreadyLoaded(file, keywords) {
  if (!keywords && !file.startsWith(cacheFolder())) {
    return `the Kelmor library is already loaded from ${file}`;
  }
  return `the Kelmor library is already loaded from ${file}, with other keywords: the library is ` +
    'loaded once per process, so a process listens for one set of keywords; start another ' +
    'process for another set';
}

// Where keyword folders are kept: KELMOR_CACHE, else the user's cache folder.
function cacheFolder() {
  const { env } = process;
  if (env[CACHE_ENV]) {
    return path.resolve(env[CACHE_ENV]);
  }
  if (WINDOWS) {
    return path.join(env.LOCALAPPDATA || path.join(os.homedir(), 'AppData', 'Local'), 'kelmor',
      'cache');
  }
  const base = env.XDG_CACHE_HOME && path.isAbsolute(env.XDG_CACHE_HOME)
    ? env.XDG_CACHE_HOME
    : path.join(os.homedir(), '.cache');
  return path.join(base, 'kelmor');
}

// The keywords option, checked: an array of phrases, or undefined for the model's own.
function keywordList(keywords, library) {
  if (keywords === undefined) {
    return undefined;
  }
  if (library !== undefined) {
    throw new TypeError('give keywords or library, not both');
  }
  if (typeof keywords === 'string') {
    return keywordList([keywords]);
  }
  if (!Array.isArray(keywords) || keywords.some((keyword) => typeof keyword !== 'string')) {
    throw new TypeError("keywords must be an array of phrases, such as ['hey computer @PC']");
  }
  if (keywords.length === 0) {
    throw new KeywordError('no keywords given: give at least one phrase, or leave keywords ' +
      "out for the model's own");
  }
  keywords.forEach((keyword, index) => {
    if (/[\r\n]/.test(keyword)) {
      throw new KeywordError(`keyword ${JSON.stringify(keyword)} holds a line break: each ` +
        'keyword is one line');
    }
    if (keyword.trim() === '') {
      throw new KeywordError(`keyword ${index + 1} is empty`);
    }
  });
  return [...keywords];
}

// Keyword folders made in this process, by keywords and front end.
const packed = new Map();

// Lays the keywords out with the package's kelmor-pack into a copy of the package's own folder in
// the cache (or finds the copy made before) and answers the library file in it.
function packKeywords(keywords, noiseSuppression) {
  const key = JSON.stringify([keywords, noiseSuppression ?? null]);
  if (packed.has(key)) {
    return packed.get(key);
  }
  if (loadedFile !== null) {
    // Another set, or the model's own keywords, already listen in this process.
    throw new KelmorError(alreadyLoaded(loadedFile, true));
  }
  const packer = path.join(BUNDLED, PACKER_FILE);
  if (!isFile(packer) || !isFile(path.join(BUNDLED, LIBRARY_FILE))) {
    throw new KeywordError(`keywords given as text need the libraries and ${PACKER_FILE} the ` +
      `package carries for ${PLATFORM} (${BUNDLED}), and this install has none: install the ` +
      'package built with them, or lay a library folder out with kelmor-pack layout --phrases ' +
      'and pass it as library');
  }
  const cache = cacheFolder();
  try {
    fs.mkdirSync(cache, { recursive: true });
  } catch (error) {
    throw new KeywordError(`cannot make the keyword cache ${cache}: ${error.message}; set ` +
      `${CACHE_ENV} to a folder that can be written`, { cause: error });
  }
  const args = ['cache', '--library-dir', BUNDLED, '--model-dir', path.join(BUNDLED, MODEL_FOLDER),
    '--phrases', '-', '--cache-dir', cache, '--tag', version];
  if (noiseSuppression !== undefined) {
    args.push('--noise-suppression', noiseSuppression);
  }
  const run = spawnSync(packer, args, {
    input: `${keywords.join('\n')}\n`,
    encoding: 'utf8',
    windowsHide: true,
  });
  if (run.error) {
    throw new KeywordError(`cannot run ${packer}: ${run.error.message}`, { cause: run.error });
  }
  // kelmor-pack says why in one line "kelmor-pack: <reason>".
  const said = (run.stderr || '').split(/\r?\n/).find((line) => line.startsWith('kelmor-pack: '));
  const reason = said ? said.slice('kelmor-pack: '.length) : `exit status ${run.status}`;
  const folder = (run.stdout || '').trim().split(/\r?\n/).pop();
  if (run.status !== 0 || !folder || !isDirectory(folder)) {
    // Its lines, phrases or the keyword lines made of them, are numbered as the keywords are.
    const line = /^(?:phrases|keyword) line (\d+)/.exec(reason);
    const which = line ? ` (keyword ${JSON.stringify(keywords[Number(line[1]) - 1])})` : '';
    throw new KeywordError(`kelmor-pack: ${reason}${which}`);
  }
  const packedFile = path.join(folder, LIBRARY_FILE);
  packed.set(key, packedFile);
  return packedFile;
}

// Why the library did not initialise, from what the folder of `file` (the library as loaded)
// holds.
function notInitialised(file, reason) {
  if (!path.isAbsolute(file)) {
    return 'the Kelmor library did not initialise from its model folder (its load-time lines ' +
      `say why): ${reason}`;
  }
  const folder = path.dirname(file);
  const model = path.join(folder, MODEL_FOLDER);
  if (!fs.statSync(path.join(model, CONFIG_FILE), { throwIfNoEntry: false })?.isFile()) {
    return `the Kelmor library did not initialise from its model folder ${model}: ${CONFIG_FILE} ` +
      'is missing; lay one out with kelmor-pack layout --model-dir MODEL_DIR --keywords ' +
      `keywords.txt --dest ${folder}`;
  }
  return `the Kelmor library did not initialise from its model folder ${model} (its load-time ` +
    'lines say why)';
}

/** The version of the Kelmor C library, loading it as a Listener would. */
function libraryVersion(library) {
  return load(libraryFile(library)).version;
}

function noiseSuppressionMode(mode, keywords) {
  if (mode === undefined) {
    return undefined;
  }
  if (!NOISE_SUPPRESSION.includes(mode)) {
    throw new TypeError(`noiseSuppression must be one of ${NOISE_SUPPRESSION.map((name) =>
      `'${name}'`).join(', ')}; got ${String(mode)}`);
  }
  if (keywords === undefined) {
    throw new TypeError('noiseSuppression is laid out with keywords given as text: pass keywords ' +
      'too');
  }
  return mode;
}

function levelNumber(level) {
  if (level === 'silent') {
    return SILENT;
  }
  const number = LEVELS.indexOf(level);
  if (number < 0) {
    throw new TypeError(
      `logLevel must be one of ${[...LEVELS, 'silent'].map((name) => `'${name}'`).join(', ')}; ` +
        `got ${String(level)}`,
    );
  }
  return number;
}

// Runs an event's listeners from the addon. What they throw is thrown again outside the addon's
// call, where Node.js treats it as any uncaught exception ('uncaughtException', or the process
// ends); Node-API would only warn about it and go on.
function uncaught(emit) {
  try {
    emit();
  } catch (error) {
    process.nextTick(() => {
      throw error;
    });
  }
}

// The listener of this thread that listens: stopped when the process (or worker) exits, as the
// library's threads must not call into a JavaScript environment that is going away.
let listening = null;
let exitHookInstalled = false;

function stopAtExit() {
  if (listening !== null) {
    listening.stop();
  }
}

/**
 * Listens to the default microphone while started.
 *
 * Events, on the JavaScript thread:
 *   'wake' { keyword, time }  a keyword was heard: its name, and a Date taken on the library's
 *                             worker thread when the library told its host (not when JavaScript
 *                             got to it)
 *   'log'  { level, line }    a line of the library at or above logLevel ('debug', 'info', 'warn',
 *                             'error'); without a 'log' listener such lines go to standard error
 *
 * A started Listener keeps the event loop alive until stop() or close().
 */
class Listener extends EventEmitter {
  #library;
  #keywords;
  #noiseSuppression;
  #logLevel;
  #handle = null;
  #native = null;
  #listening = false;
  #closed = false;

  /**
   * @param {{ library?: string, keywords?: string[],
   *           noiseSuppression?: 'adaptive'|'always'|'off',
   *           logLevel?: 'debug'|'info'|'warn'|'error'|'silent' }} [options]
   */
  constructor({ library, keywords, noiseSuppression, logLevel = 'warn' } = {}) {
    super();
    this.#library = library;
    this.#keywords = keywordList(keywords, library);
    this.#noiseSuppression = noiseSuppressionMode(noiseSuppression, this.#keywords);
    this.#logLevel = levelNumber(logLevel);
  }

  /** True from a start() that succeeded until stop() or close(). */
  get listening() {
    return this.#listening;
  }

  /** Starts listening (nothing when already listening); throws a KelmorError saying why not. */
  start() {
    if (this.#closed) {
      throw new KelmorError('the Listener is closed');
    }
    if (this.#listening) {
      return this;
    }
    const library = this.#keywords === undefined
      ? libraryFile(this.#library)
      : packKeywords(this.#keywords, this.#noiseSuppression);
    const { native, file } = load(library, this.#keywords !== undefined);
    if (this.#handle === null) {
      this.#native = native;
      this.#handle = native.create(
        (keyword, time) => uncaught(() => this.emit('wake', { keyword, time })),
        (level, line) => uncaught(() => this.#log(level, line)),
      );
    }
    native.setLogLevel(this.#logLevel);
    let answer;
    try {
      answer = native.start(this.#handle);
    } catch (error) {
      if (error.code === 'ERR_KELMOR_BUSY') {
        throw new KelmorError('another Listener is listening; one listens at a time');
      }
      throw error;
    }
    const { status, lines } = answer;
    if (status === STARTED) {
      this.#listening = true;
      listening = this;
      if (!exitHookInstalled) {
        exitHookInstalled = true;
        process.on('exit', stopAtExit);
      }
    }
    // The lines the library logged on this thread while it started, before start() returns.
    for (const [level, line] of lines) {
      this.#log(level, line);
    }
    const errors = lines.filter(([level]) => level >= LEVELS.indexOf('error'));
    const reason = errors.length > 0 ? errors[errors.length - 1][1] : 'see the log';
    if (status === NOT_INITIALISED) {
      throw new ModelNotFoundError(notInitialised(file, reason));
    }
    if (status === NO_DEVICE) {
      throw new NoDeviceError(`no capture device could be opened: ${reason}`);
    }
    if (status !== STARTED) {
      throw new KelmorError(`listening did not start (${status}): ${reason}`);
    }
    return this;
  }

  /** Stops listening: returns once the library's worker has ended. No 'wake' follows. */
  stop() {
    if (!this.#listening) {
      return;
    }
    this.#listening = false;
    if (listening === this) {
      listening = null;
    }
    this.#native.stop(this.#handle);
  }

  /** Stops listening for good; events still queued are dropped. */
  close() {
    if (this.#closed) {
      return;
    }
    this.stop();
    this.#closed = true;
    if (this.#handle !== null) {
      this.#native.close(this.#handle);
    }
  }

  #log(level, line) {
    const name = LEVELS[Math.min(Math.max(level, 0), LEVELS.length - 1)];
    if (this.listenerCount('log') > 0) {
      this.emit('log', { level: name, line });
    } else {
      process.stderr.write(`${name.toUpperCase()} ${line}\n`);
    }
  }
}

module.exports = {
  Listener,
  KelmorError,
  LibraryNotFoundError,
  ModelNotFoundError,
  NoDeviceError,
  KeywordError,
  libraryVersion,
  LIBRARY_ENV,
  LIBRARY_FILE,
  CACHE_ENV,
  version,
};
