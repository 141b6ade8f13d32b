'use strict';
// The installed package without audio: its entries, and the errors a user meets first. With
// KELMOR_LIBRARY naming the built libraries (the model laid out beside them), also what the
// library's own answers become. Run with `node --test` (test/install.sh installs the package).
const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const { describe, it } = require('node:test');

const { kelmor, prefix, runNode, useScratch } = require('./support');

const library = process.env[kelmor.LIBRARY_ENV];

const scratch = useScratch();

function folder(name, files) {
  const dir = path.join(scratch(), name);
  fs.mkdirSync(dir);
  for (const [file, content] of Object.entries(files)) {
    if (content === null) {
      fs.mkdirSync(path.join(dir, file));
    } else {
      fs.writeFileSync(path.join(dir, file), content);
    }
  }
  return dir;
}

describe('entries', () => {
  it('CommonJS and ES module entries hand out the same classes', () => {
    const script = `
      import * as esm from 'kelmor';
      import { createRequire } from 'module';
      const cjs = createRequire(process.cwd() + '/')('kelmor');
      const names = Object.keys(cjs);
      const different = names.filter((name) => esm[name] !== cjs[name]);
      console.log(JSON.stringify({ names, different, sameDefault: esm.default === cjs }));`;
    const run = runNode(['--input-type=module', '-e', script]);
    assert.equal(run.status, 0, String(run));
    const { names, different, sameDefault } = JSON.parse(run.stdout);
    assert.deepEqual(different, []);
    assert.ok(sameDefault);
    for (const name of ['Listener', 'KelmorError', 'LibraryNotFoundError', 'ModelNotFoundError',
      'NoDeviceError', 'libraryVersion']) {
      assert.ok(names.includes(name), `${name} is not exported`);
    }
  });

  it('errors are Error subclasses named after their class', () => {
    for (const type of [kelmor.LibraryNotFoundError, kelmor.ModelNotFoundError,
      kelmor.NoDeviceError]) {
      const error = new type('why');
      assert.ok(error instanceof kelmor.KelmorError && error instanceof Error);
      assert.equal(String(error), `${type.name}: why`);
    }
  });

  let typescript = null;
  try {
    typescript = require(require.resolve('typescript', { paths: [prefix, process.cwd()] }));
  } catch {
    // Not installed here: the declarations are not checked.
  }
  it('the TypeScript declarations parse', { skip: !typescript && 'typescript is not installed' },
    () => {
      const file = path.join(prefix, 'node_modules', 'kelmor', 'index.d.ts');
      const source = typescript.createSourceFile(file, fs.readFileSync(file, 'utf8'),
        typescript.ScriptTarget.Latest, true);
      assert.deepEqual(source.parseDiagnostics.map((d) => d.messageText), []);
    });

  it('an unknown log level is refused when the Listener is made', () => {
    assert.throws(() => new kelmor.Listener({ logLevel: 'loud' }),
      { name: 'TypeError', message: /'debug', 'info', 'warn', 'error', 'silent'; got loud/ });
  });
});

describe('what is missing beside the library', () => {
  const cases = [
    {
      layout: 'an empty folder',
      files: {},
      error: kelmor.LibraryNotFoundError,
      message: /^no Kelmor C library at .*libkelmor_c\.so; .*KELMOR_LIBRARY/,
    },
    {
      layout: 'the library without a model folder',
      files: { 'libkelmor_c.so': '' },
      error: kelmor.ModelNotFoundError,
      message: /^no model folder .*sherpa-onnx: .*kelmor-pack layout .*--dest /,
    },
    {
      layout: 'a model folder beside a file that is no library',
      files: { 'libkelmor_c.so': 'not a shared object', 'sherpa-onnx': null },
      error: kelmor.LibraryNotFoundError,
      // The loader's own words follow the file's name.
      message: /^cannot load .*libkelmor_c\.so: .*libkelmor_c\.so: (invalid ELF header|file too short); .*KELMOR_LIBRARY/,
    },
  ];
  for (const { layout, files, error, message } of cases) {
    it(`${layout}: ${error.name}`, () => {
      const dir = folder(layout.replace(/\W+/g, '-'), files);
      const listener = new kelmor.Listener({ library: dir });
      assert.throws(() => listener.start(), (thrown) => {
        assert.ok(thrown instanceof error, `${thrown.name}: ${thrown.message}`);
        assert.match(thrown.message, message);
        assert.ok(thrown.message.includes(dir), thrown.message);
        return true;
      });
      assert.equal(listener.listening, false);
    });
  }

  it('without library, KELMOR_LIBRARY or a folder in the package, the system search is tried ' +
    'and named', () => {
    // The package as a build without the native bundle packs it: the addon alone.
    const project = folder('addon-alone', { node_modules: null });
    const installed = path.join(prefix, 'node_modules', 'kelmor');
    const copy = path.join(project, 'node_modules', 'kelmor');
    const platform = path.join('prebuilds', `${process.platform}-${process.arch}`);
    fs.cpSync(installed, copy, {
      recursive: true,
      filter: (from) => !from.startsWith(path.join(installed, platform, path.sep)) ||
        path.basename(from) === 'kelmor.node',
    });
    const run = runNode(['-e', `
      const { Listener } = require('kelmor');
      try { new Listener().start(); } catch (error) { console.log(error.name, error.message); }`],
    { env: { [kelmor.LIBRARY_ENV]: '', LD_LIBRARY_PATH: '' }, cwd: project });
    assert.equal(run.status, 0, String(run));
    assert.match(run.stdout, /^LibraryNotFoundError cannot load libkelmor_c\.so: .*cannot open shared object file/);
  });
});

describe('what the library answers', { skip: !library && 'KELMOR_LIBRARY is not set' }, () => {
  // The built libraries, linked into a folder of their own with an empty model folder: the
  // library loads, finds no model and does not initialise.
  function libraryWithoutModel(name = 'no-model') {
    const dir = folder(name, { 'sherpa-onnx': null });
    for (const name of fs.readdirSync(library).filter((n) => /^lib.*\.so(\.|$)/.test(n))) {
      fs.symlinkSync(fs.realpathSync(path.join(library, name)), path.join(dir, name));
    }
    return dir;
  }

  // Each in a process of its own: the library is loaded once per process.
  it('a library that did not initialise is ModelNotFoundError; it stays the one loaded', () => {
    const dir = libraryWithoutModel();
    const run = runNode(['-e', `
      const { Listener, libraryVersion } = require('kelmor');
      const [modelless, built] = process.argv.slice(1);
      for (const attempt of [() => new Listener({ library: modelless }).start(),
                             () => libraryVersion(built)]) {
        try { attempt(); console.log('no error'); }
        catch (error) { console.log(error.name + ': ' + error.message); }
      }`, dir, library]);
    assert.equal(run.status, 0, String(run));
    const [first, second] = run.stdout.trim().split('\n');
    assert.match(first, /^ModelNotFoundError: the Kelmor library did not initialise from its model folder/);
    assert.equal(second, `KelmorError: the Kelmor library is already loaded from ${dir}/libkelmor_c.so`);
  });

  describe('npx kelmor-listen: exit status and the line it ends with', () => {
    const command = path.join(prefix, 'node_modules', 'kelmor', 'bin', 'kelmor-listen.js');
    const cases = [
      { situation: 'listens', status: 0, line: null },
      {
        situation: 'no model',
        status: 1,
        line: 'kelmor-listen: cannot listen: the Kelmor library did not initialise from its ' +
          'model folder @DIR@/sherpa-onnx: kelmor_config.bin is missing; lay one out with ' +
          'kelmor-pack layout --model-dir MODEL_DIR --keywords keywords.txt --dest @DIR@',
      },
      {
        situation: 'no capture device',
        status: 1,
        line: 'kelmor-listen: cannot listen: no capture device could be opened: ' +
          '[kelmor.dll] open_listen_voice: failed to open waveIn device',
      },
      {
        situation: 'no library',
        status: 1,
        line: 'kelmor-listen: cannot listen: no Kelmor C library at @DIR@/libkelmor_c.so; pass ' +
          'library or set KELMOR_LIBRARY to the folder holding libkelmor_c.so and the Kelmor ' +
          'library',
      },
    ];
    for (const { situation, status, line } of cases) {
      it(`${situation}: exits ${status}`, () => {
        const name = situation.replace(/\W+/g, '-');
        let dir = library;
        if (situation === 'no model') {
          dir = libraryWithoutModel(`${name}-app`);
        } else if (situation === 'no library') {
          dir = folder(`${name}-app`, {});
        }
        const home = folder(`${name}-home`, {});
        fs.writeFileSync(path.join(home, 'silence.raw'), Buffer.alloc(32000));
        // ALSA's default device: a sound card that does not exist, or a file of silence.
        fs.writeFileSync(path.join(home, '.asoundrc'), situation === 'no capture device'
          ? 'pcm.!default { type hw; card 99 }\n'
          : 'pcm.!default { type file; slave.pcm "null"; file "/dev/null"; ' +
            `infile "${home}/silence.raw"; format "raw" }\n`);
        const run = runNode([command, '--seconds', '1'],
          { env: { HOME: home, [kelmor.LIBRARY_ENV]: dir } });
        assert.equal(run.status, status, String(run));
        const own = run.stderr.split('\n').filter((text) => text.startsWith('kelmor-listen:'));
        assert.deepEqual(own, line === null ? [] : [line.replaceAll('@DIR@', dir)], String(run));
        assert.ok(!run.stdout.includes('WAKE'), String(run));
      });
    }
  });

  it('no capture device is NoDeviceError; start() logs why before it throws', () => {
    // ALSA's default device made a sound card that does not exist.
    const home = folder('no-device', { '.asoundrc': 'pcm.!default { type hw; card 99 }\n' });
    const run = runNode(['-e', `
      const { Listener } = require('kelmor');
      const lines = [];
      const listener = new Listener({ logLevel: 'error' }).on('log', (event) => lines.push(event));
      try { listener.start(); console.log('started'); }
      catch (error) {
        console.log(JSON.stringify({ name: error.name, message: error.message, lines,
                                     listening: listener.listening }));
      }`],
    { env: { HOME: home } });
    assert.equal(run.status, 0, String(run));
    const { name, message, lines, listening } = JSON.parse(run.stdout);
    assert.equal(name, 'NoDeviceError');
    assert.equal(listening, false);
    assert.ok(lines.length > 0 && lines.every(({ level }) => level === 'error'), run.stdout);
    assert.equal(message, `no capture device could be opened: ${lines[lines.length - 1].line}`);
  });
});
