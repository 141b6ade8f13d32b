#!/usr/bin/env node
'use strict';
// kelmor-listen [--library PATH] [--keyword TEXT]... [--noise-suppression MODE] [--seconds N]
//               [--log-level LEVEL]: listens to the default microphone and prints
// "WAKE <count> <seconds since start> <keyword>" on standard output for each keyword heard, and
// the library's lines as "<LEVEL> <line>" on standard error. Listens for the keywords given as
// text, or the model's own, until interrupted, or for N seconds. Exits 1, after one line saying
// why, when listening cannot start (a keyword refused included); 2 for a bad argument.

const { Listener, KelmorError } = require('..');

const USAGE =
  'usage: kelmor-listen [--library PATH] [--keyword TEXT]... ' +
  '[--noise-suppression adaptive|always|off]\n' +
  '                     [--seconds N] [--log-level debug|info|warn|error|silent]';
const KEYWORDS =
  "--keyword TEXT: a keyword as text, such as 'hey computer' or 'hey jarvis @BUTLER' (@NAME is\n" +
  'the name printed; :BOOST and #THRESHOLD may follow); repeat it for more. Without it, the\n' +
  "model's own keywords, from the package's own folder (not with --library). --noise-suppression\n" +
  'lays the noise suppressor out with them.';
const EXIT_STATUS =
  'Exit status: 0 after listening until stopped (--seconds, Ctrl-C); 1 when listening could not\n' +
  'start (the library cannot be loaded, has no usable keyword model, a --keyword is refused, or\n' +
  "no capture device can be opened), after a line 'kelmor-listen: cannot listen: <why>'; 2 for a\n" +
  'bad argument.';

// Exit statuses.
const LISTENED = 0;
const CANNOT_LISTEN = 1;
const BAD_ARGUMENT = 2;

function parse(args) {
  const options = {
    library: undefined,
    keywords: undefined,
    noiseSuppression: undefined,
    seconds: undefined,
    logLevel: 'info',
  };
  for (let i = 0; i < args.length; ++i) {
    const value = args[i + 1];
    if (args[i] === '--library' && value !== undefined) {
      options.library = value;
    } else if (args[i] === '--keyword' && value !== undefined) {
      options.keywords = [...(options.keywords ?? []), value];
    } else if (args[i] === '--noise-suppression' && value !== undefined) {
      options.noiseSuppression = value;
    } else if (args[i] === '--seconds' && value !== undefined && Number(value) >= 0) {
      options.seconds = Number(value);
    } else if (args[i] === '--log-level' && value !== undefined) {
      options.logLevel = value;
    } else {
      return null;
    }
    ++i;
  }
  return options;
}

function main() {
  const args = process.argv.slice(2);
  if (args.length === 1 && (args[0] === '--help' || args[0] === '-h')) {
    console.log(`${USAGE}\n\n${KEYWORDS}\n\n${EXIT_STATUS}`);
    return LISTENED;
  }
  const options = parse(args);
  if (options === null) {
    console.error(USAGE);
    return BAD_ARGUMENT;
  }
  let listener;
  try {
    listener = new Listener({
      library: options.library,
      keywords: options.keywords,
      noiseSuppression: options.noiseSuppression,
      logLevel: options.logLevel,
    });
  } catch (error) {
    console.error(`kelmor-listen: ${error.message}`);
    return BAD_ARGUMENT;
  }
  let count = 0;
  const begin = Date.now();
  listener.on('wake', ({ keyword, time }) => {
    count += 1;
    const seconds = ((time.getTime() - begin) / 1000).toFixed(3);
    process.stdout.write(`WAKE ${count} ${seconds} ${keyword}\n`);
  });
  listener.on('log', ({ level, line }) => {
    process.stderr.write(`${level.toUpperCase()} ${line}\n`);
  });
  try {
    listener.start();
  } catch (error) {
    if (!(error instanceof KelmorError)) {
      throw error;
    }
    console.error(`kelmor-listen: cannot listen: ${error.message}`);
    listener.close();
    return CANNOT_LISTEN;
  }
  const finish = () => listener.close();
  process.once('SIGINT', finish);
  process.once('SIGTERM', finish);
  if (options.seconds !== undefined) {
    // Not a reason to stay: the listener keeps the process alive until it is closed.
    setTimeout(finish, options.seconds * 1000).unref();
  }
  return LISTENED;
}

process.exitCode = main();
