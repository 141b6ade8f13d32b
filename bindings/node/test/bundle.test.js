'use strict';
// The package as a user gets it: the built tarball installed with npm, offline, into an empty
// temporary folder, then used with nothing named (no library option, no KELMOR_LIBRARY, no cache
// folder set). It listens from the folder it carries, and lays keywords given as text out in the
// user's cache, once. Run by kelmor_with_speech, whose speech says "hey computer", then other
// words, then "hey jarvis" (KELMOR_NODE_TARBALL names the tarball).
const assert = require('assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const { createRequire } = require('module');
const os = require('os');
const path = require('path');
const { after, before, describe, it } = require('node:test');

const tarball = process.env.KELMOR_NODE_TARBALL;
// The names of the model's own keywords in the speech, as kelmor_with_speech hands them over.
const DEFAULTS = (process.env.KELMOR_TEST_KEYWORDS || '').split(' ').filter(Boolean);
const SECONDS = Number(process.env.KELMOR_TEST_SECONDS || 6);
const skip = (!tarball || DEFAULTS.length === 0) &&
  'needs KELMOR_NODE_TARBALL, and the speech of kelmor_with_speech';

// What a user's shell would not have: nothing tells the package where its files are, here and
// in the processes started.
for (const name of ['KELMOR_LIBRARY', 'KELMOR_CACHE', 'XDG_CACHE_HOME', 'LD_LIBRARY_PATH',
  'KELMOR_NODE_PREFIX']) {
  delete process.env[name];
}
const env = { ...process.env, NPM_CONFIG_UPDATE_NOTIFIER: 'false' };
let top;
let app;
// The user's cache, in kelmor_with_speech's private HOME.
const cache = path.join(os.homedir(), '.cache', 'kelmor');

function run(command, args, extra = {}) {
  const result = spawnSync(command, args, {
    cwd: app,
    env: { ...env, ...extra },
    encoding: 'utf8',
    timeout: 60000,
  });
  const text = `status ${result.status}, signal ${result.signal}\n--- stdout\n${result.stdout}` +
    `\n--- stderr\n${result.stderr}`;
  const wakes = (result.stdout || '').split('\n').filter((line) => line.startsWith('WAKE '))
    .map((line) => line.slice(line.lastIndexOf(' ') + 1));
  return { ...result, wakes, text };
}

// npx kelmor-listen ARGS..., for the speech's length.
function listen(args, extra) {
  return run('npx', ['--offline', 'kelmor-listen', '--seconds', String(SECONDS), ...args], extra);
}

// The cache's folders, by name, with their inode: a folder made again has another.
function folders(dir = cache) {
  if (!fs.existsSync(dir)) {
    return {};
  }
  return Object.fromEntries(fs.readdirSync(dir).map((name) =>
    [name, fs.statSync(path.join(dir, name)).ino]));
}

describe('the package installed from its tarball alone', { skip }, () => {
  before(() => {
    top = fs.mkdtempSync(path.join(os.tmpdir(), 'kelmor-npm-'));
    app = path.join(top, 'app');
    fs.mkdirSync(app);
    const install = run('npm', ['install', '--offline', '--no-audit', '--no-fund', '--cache',
      path.join(top, 'npm-cache'), tarball]);
    assert.equal(install.status, 0, install.text);
  });
  after(() => {
    fs.rmSync(top, { recursive: true, force: true });
    fs.rmSync(cache, { recursive: true, force: true });
  });

  // In order: each adds to what the cache holds.
  const cases = [
    {
      name: "the model's own keywords, from the folder in the package, with no cache",
      args: [],
      heard: DEFAULTS,
      folders: 0,
    },
    {
      name: 'keywords as text are heard by the names given',
      args: ['--keyword', 'hey computer @PC', '--keyword', 'hey jarvis @BUTLER'],
      heard: ['PC', 'BUTLER'],
      folders: 1,
    },
    {
      name: "only the keywords given are heard, not the model's own; without @ the phrase names it",
      args: ['--keyword', 'hey jarvis'],
      heard: ['HEY_JARVIS'],
      folders: 2,
    },
  ];
  for (const { name, args, heard, folders: count } of cases) {
    it(name, () => {
      const listened = listen(args);
      assert.equal(listened.status, 0, listened.text);
      assert.deepEqual(listened.wakes, heard, listened.text);
      assert.equal(Object.keys(folders()).length, count, JSON.stringify(folders()));
    });
  }

  it('the same keywords again use the folder made the first time', () => {
    const args = cases[1].args;
    const earlier = folders();
    const marker = (name) => fs.statSync(path.join(cache, name, '.complete')).mtimeMs;
    const used = Object.fromEntries(Object.keys(earlier).map((name) => [name, marker(name)]));
    const listened = listen(args);
    assert.equal(listened.status, 0, listened.text);
    assert.deepEqual(listened.wakes, cases[1].heard, listened.text);
    assert.deepEqual(folders(), earlier);
    // The one it used is marked as used now.
    const touched = Object.keys(earlier).filter((name) => marker(name) > used[name]);
    assert.equal(touched.length, 1, JSON.stringify({ used, touched }));
  });

  it('the API: keywords with the noise suppressor, in KELMOR_CACHE; one set per process', () => {
    const own = path.join(top, 'own-cache');
    const script = `
      const { Listener } = require('kelmor');
      const listener = new Listener({ keywords: ['hey jarvis @BUTLER'],
                                      noiseSuppression: 'adaptive' });
      listener.on('wake', ({ keyword }) => console.log('WAKE', keyword));
      listener.start();
      try {
        new Listener({ keywords: ['hey computer'] }).start();
      } catch (error) {
        console.log(error.name + ': ' + error.message);
      }
      setTimeout(() => listener.close(), ${SECONDS * 1000});`;
    const listened = run(process.execPath, ['-e', script], { KELMOR_CACHE: own });
    assert.equal(listened.status, 0, listened.text);
    assert.deepEqual(listened.wakes, ['BUTLER'], listened.text);
    // The library says at load that the folder it was loaded from has the front end.
    assert.match(listened.stderr, /audio front end: noise suppression adaptive/);
    const [made] = Object.keys(folders(own));
    assert.equal(Object.keys(folders(own)).length, 1);
    const second = listened.stdout.split('\n').find((line) => line.startsWith('KelmorError: '));
    assert.equal(second, `KelmorError: the Kelmor library is already loaded from ${own}/${made}/` +
      'libkelmor_c.so, with other keywords: the library is loaded once per process, so a ' +
      'process listens for one set of keywords; start another process for another set');
  });

  describe('keywords refused before anything listens', () => {
    const kelmor = () => createRequire(path.join(app, 'package.json'))('kelmor');
    const refused = [
      {
        options: { keywords: ['hey computer', 'hey @PC computer'] },
        message: 'kelmor-pack: phrases line 2: "computer" after "@PC" (options come last; a ' +
          'display name is one word) (keyword "hey @PC computer")',
      },
      {
        options: { keywords: ['hey computer', 'hey jarvis :x'] },
        message: 'kelmor-pack: keyword line 2: bad boost ":x" (the engine cannot read the ' +
          'number) (keyword "hey jarvis :x")',
      },
      { options: { keywords: [] }, message: /^no keywords given/ },
      { options: { keywords: ['hey computer\nhey jarvis'] }, message: /holds a line break/ },
      { options: { keywords: ['hey computer', ' '] }, message: 'keyword 2 is empty' },
      {
        options: { keywords: ['hey computer'], library: os.tmpdir() },
        error: 'TypeError',
        message: 'give keywords or library, not both',
      },
    ];
    for (const { options, error: name = 'KeywordError', message } of refused) {
      it(JSON.stringify(options), () => {
        const own = path.join(top, 'refused-cache');
        process.env.KELMOR_CACHE = own;
        let listener = null;
        try {
          const kelmorPackage = kelmor();
          const type = kelmorPackage[name] ?? globalThis[name];
          assert.throws(() => {
            listener = new kelmorPackage.Listener(options);
            listener.start();
          }, (error) => {
            assert.ok(error instanceof type, `${error.name}: ${error.message}`);
            if (typeof message === 'string') {
              assert.equal(error.message, message);
            } else {
              assert.match(error.message, message);
            }
            return true;
          });
        } finally {
          // One that listened after all would keep this process alive.
          listener?.close();
          delete process.env.KELMOR_CACHE;
        }
        // Nothing is left behind.
        assert.deepEqual(folders(own), {});
      });
    }

    it('by kelmor-listen: one line and exit status 1', () => {
      const listened = listen(['--keyword', 'hey computer @PC :x']);
      assert.equal(listened.status, 1, listened.text);
      assert.deepEqual(listened.stderr.split('\n').filter((line) => line.startsWith('kelmor-')),
        ['kelmor-listen: cannot listen: kelmor-pack: keyword line 1: bad boost ":x" (the engine ' +
          'cannot read the number) (keyword "hey computer @PC :x")'], listened.text);
      assert.deepEqual(listened.wakes, []);
    });
  });
});
