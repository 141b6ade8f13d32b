'use strict';
// The installed package in Node.js for Windows, without audio: the win32-x64 addon loads in the
// executable that runs it (its Node-API imports bind to that executable, whatever its name), and
// the errors a user meets first. With KELMOR_LIBRARY naming the built DLLs (the model laid out
// beside them), the library loads through the addon too. Run in one process, `node
// windows.test.js` (under Wine, node's standard output must be a file: test/wine_node.sh).
const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const { describe, it } = require('node:test');

const { kelmor, prefix, useScratch } = require('./support');

const library = process.env[kelmor.LIBRARY_ENV];

const scratch = useScratch();

function startError(options) {
  const listener = new kelmor.Listener(options);
  let thrown = null;
  try {
    listener.start();
  } catch (error) {
    thrown = error;
  }
  assert.equal(listener.listening, false);
  listener.close();
  assert.ok(thrown !== null, 'start() did not throw');
  return thrown;
}

describe('the addon in Node.js for Windows', () => {
  it('loads from prebuilds/win32-x64 and hands out its functions', () => {
    assert.equal(`${process.platform}-${process.arch}`, 'win32-x64');
    const addon = require(path.join(prefix, 'node_modules', 'kelmor', 'prebuilds', 'win32-x64',
      'kelmor.node'));
    assert.deepEqual(Object.keys(addon).sort(),
      ['close', 'create', 'load', 'setLogLevel', 'start', 'stop']);
    // A call into the addon that calls Node-API: a handle made by napi_create_external.
    const handle = addon.create(() => {}, () => {});
    assert.equal(typeof handle, 'object');
    addon.close(handle);
  });

  it('an empty folder is LibraryNotFoundError naming kelmor_c.dll', () => {
    const dir = fs.mkdtempSync(path.join(scratch(), 'empty-'));
    const error = startError({ library: dir });
    assert.ok(error instanceof kelmor.LibraryNotFoundError, `${error.name}: ${error.message}`);
    assert.match(error.message, /^no Kelmor C library at .*\\kelmor_c\.dll; .*KELMOR_LIBRARY/);
    assert.ok(error.message.includes(dir), error.message);
  });

  it('a file that is no DLL is LibraryNotFoundError with the loader\'s words', () => {
    const dir = fs.mkdtempSync(path.join(scratch(), 'not-a-dll-'));
    fs.writeFileSync(path.join(dir, 'kelmor_c.dll'), 'not a DLL');
    fs.mkdirSync(path.join(dir, 'sherpa-onnx'));
    const error = startError({ library: dir });
    assert.ok(error instanceof kelmor.LibraryNotFoundError, `${error.name}: ${error.message}`);
    // LoadLibraryExW's error, as the system words it, follows the file's name.
    const file = path.join(dir, 'kelmor_c.dll');
    assert.ok(error.message.startsWith(`cannot load ${file}: `), error.message);
    assert.match(error.message.slice(`cannot load ${file}: `.length), /^[^;]+; .*KELMOR_LIBRARY/);
    assert.equal(error.cause?.code, 'ERR_KELMOR_LOAD');
  });
});

describe('the built library', { skip: !library && 'KELMOR_LIBRARY is not set' }, () => {
  it('loads through the addon and answers the version of the package', () => {
    assert.equal(kelmor.libraryVersion(library), kelmor.version);
  });
});
