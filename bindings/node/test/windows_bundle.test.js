'use strict';
// The installed package in Node.js for Windows with nothing named (no library option, no
// KELMOR_LIBRARY): it lays keywords given as text out with the kelmor-pack.exe it carries, in
// KELMOR_CACHE, and loads the DLLs it carries. Run in one process, in this order, under Wine
// (test/wine_node.sh); listening is tested end to end by tests/windows/listen_e2e.sh.
const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const { describe, it } = require('node:test');

const { kelmor, prefix } = require('./support');

const cache = process.env[kelmor.CACHE_ENV];

function folders() {
  return fs.existsSync(cache) ? fs.readdirSync(cache).sort() : [];
}

describe('the package with nothing named, in Node.js for Windows', () => {
  assert.ok(!process.env[kelmor.LIBRARY_ENV] && cache, 'KELMOR_CACHE alone is set');

  // Before the library is loaded: a refused keyword loads nothing and leaves nothing behind.
  const refused = [
    {
      keywords: ['hey computer', 'hey @PC computer'],
      message: 'kelmor-pack: phrases line 2: "computer" after "@PC" (options come last; a ' +
        'display name is one word) (keyword "hey @PC computer")',
    },
    {
      keywords: ['hey jarvis :x'],
      message: 'kelmor-pack: keyword line 1: bad boost ":x" (the engine cannot read the ' +
        'number) (keyword "hey jarvis :x")',
    },
  ];
  for (const { keywords, message } of refused) {
    it(`refuses ${JSON.stringify(keywords)} with kelmor-pack's reason`, () => {
      const before = folders();
      let thrown = null;
      try {
        new kelmor.Listener({ keywords }).start();
      } catch (error) {
        thrown = error;
      }
      assert.ok(thrown instanceof kelmor.KeywordError, String(thrown));
      assert.equal(thrown.message, message);
      assert.deepEqual(folders(), before);
    });
  }

  it('loads the DLLs it carries; another set of keywords then is refused', () => {
    assert.equal(kelmor.libraryVersion(), kelmor.version);
    const own = path.join(prefix, 'node_modules', 'kelmor', 'prebuilds', 'win32-x64',
      'kelmor_c.dll');
    assert.throws(() => new kelmor.Listener({ keywords: ['hey computer'] }).start(), {
      name: 'KelmorError',
      message: `the Kelmor library is already loaded from ${own}, with other keywords: the ` +
        'library is loaded once per process, so a process listens for one set of keywords; ' +
        'start another process for another set',
    });
  });
});
