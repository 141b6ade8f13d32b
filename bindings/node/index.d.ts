// Types of the kelmor package (CommonJS and ES module entries alike).
/// <reference types="node" />
import { EventEmitter } from 'events';

/** Levels of the library's log lines, lowest first; 'silent' lets no line through. */
export type LogLevel = 'debug' | 'info' | 'warn' | 'error' | 'silent';

export type NoiseSuppression = 'adaptive' | 'always' | 'off';

export interface ListenerOptions {
  /** The folder holding libkelmor_c.so (or the file itself); default: KELMOR_LIBRARY, else the
   * package's own folder, else the system's loader search. The laid-out model, "sherpa-onnx/",
   * must be beside the library. */
  library?: string;
  /** Keywords as text, one phrase each (or one phrase alone), optionally followed by "@NAME",
   * ":BOOST" and "#THRESHOLD" ("hey computer", "hey jarvis @BUTLER"); default: the model's own
   * keywords. Laid out by the package's kelmor-pack into a copy of its own folder in the cache
   * (KELMOR_CACHE), found again by later processes; refused ones throw a KeywordError. Not with
   * `library`. One set of keywords per process: the library is loaded once. */
  keywords?: string | string[];
  /** The noise suppressor laid out with the keywords, between the microphone and the engine:
   * 'adaptive' (engaged only while the room is noisy), 'always' or 'off'; default none. Only
   * with keywords. */
  noiseSuppression?: NoiseSuppression;
  /** The lowest level of the library's lines that are produced; default 'warn'. */
  logLevel?: LogLevel;
}

export interface WakeEvent {
  /** The keyword's name: the text after "@" in its line of the configuration, or the words its
   * pieces spell as the engine reports them ("HEY COMPUTER"). */
  keyword: string;
  /** When the library told its host, taken on the library's worker thread. */
  time: Date;
}

export interface LogEvent {
  level: Exclude<LogLevel, 'silent'>;
  /** The line as the library wrote it ("[kelmor.dll] " and the message). */
  line: string;
}

export declare class Listener extends EventEmitter {
  constructor(options?: ListenerOptions);
  /** True from a start() that succeeded until stop() or close(). */
  readonly listening: boolean;
  /** Starts listening, laying the keywords out first when given; throws a KelmorError (one of
   * its subclasses) saying why it cannot. */
  start(): this;
  /** Stops listening; no 'wake' event follows. */
  stop(): void;
  /** Stops listening for good; events still queued are dropped. */
  close(): void;

  on(event: 'wake', listener: (event: WakeEvent) => void): this;
  on(event: 'log', listener: (event: LogEvent) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'wake', listener: (event: WakeEvent) => void): this;
  once(event: 'log', listener: (event: LogEvent) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
  off(event: 'wake', listener: (event: WakeEvent) => void): this;
  off(event: 'log', listener: (event: LogEvent) => void): this;
  off(event: string | symbol, listener: (...args: any[]) => void): this;
}

/** Listening could not start, or the package cannot be used here; the message says why. */
export declare class KelmorError extends Error {}
/** The Kelmor C library could not be found or loaded. */
export declare class LibraryNotFoundError extends KelmorError {}
/** The library has no usable model beside it. */
export declare class ModelNotFoundError extends KelmorError {}
/** The default capture device could not be opened. */
export declare class NoDeviceError extends KelmorError {}
/** The keywords given as text were refused; the message has kelmor-pack's reason. */
export declare class KeywordError extends KelmorError {}

/** The version of the Kelmor C library, loading it as a Listener would. */
export declare function libraryVersion(library?: string): string;

/** The environment variable naming the library's folder: "KELMOR_LIBRARY". */
export declare const LIBRARY_ENV: string;
/** The library's file name on this platform: "libkelmor_c.so" or "kelmor_c.dll". */
export declare const LIBRARY_FILE: string;
/** The environment variable naming the folder where keyword folders are kept: "KELMOR_CACHE". */
export declare const CACHE_ENV: string;
/** The version of this package. */
export declare const version: string;
