'use strict';
// What the tests share: the package as installed by test/install.sh (KELMOR_NODE_PREFIX names the
// folder it was installed into), and node child processes run from that folder.
const { spawnSync } = require('child_process');
const fs = require('fs');
const { createRequire } = require('module');
const { before, after } = require('node:test');
const os = require('os');
const path = require('path');

const prefix = process.env.KELMOR_NODE_PREFIX;
if (!prefix) {
  throw new Error('KELMOR_NODE_PREFIX must name the folder the package was installed into');
}

// require('kelmor') as a file of the installing project resolves it.
const kelmor = createRequire(path.join(prefix, 'package.json'))('kelmor');

// Runs `node ARGS...` in the installing project's folder (or `cwd`); a hang ends as a failure of
// its own.
function runNode(args, { env = {}, timeout = 60000, cwd = prefix } = {}) {
  const run = spawnSync(process.execPath, args, {
    cwd,
    env: { ...process.env, ...env },
    encoding: 'utf8',
    timeout,
  });
  return {
    status: run.status,
    signal: run.signal,
    stdout: run.stdout,
    stderr: run.stderr,
    // For assertion messages: all of it, the library's lines included.
    toString() {
      return `status ${run.status}, signal ${run.signal}\n--- stdout\n${run.stdout}` +
        `\n--- stderr\n${run.stderr}`;
    },
  };
}

// A private folder for the calling test file, made before its tests and removed after them;
// answers a function that names it.
function useScratch() {
  let dir = null;
  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelmor-node-'));
  });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return () => dir;
}

module.exports = { prefix, kelmor, runNode, useScratch };
