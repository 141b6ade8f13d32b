'use strict';
// The installed package hearing speech end to end. Runs under kelmor_with_speech, which redirects
// ALSA's default capture device to synthesized speech (read again from its start each time
// listening starts) and names the keywords it holds in KELMOR_TEST_KEYWORDS; KELMOR_LIBRARY names
// the built libraries' folder, with the laid-out model.
const assert = require('assert/strict');
const { describe, it } = require('node:test');
const { isMainThread } = require('worker_threads');

const { kelmor, runNode } = require('./support');

const EXPECTED = (process.env.KELMOR_TEST_KEYWORDS || '').split(' ').filter(Boolean);
const SECONDS = Number(process.env.KELMOR_TEST_SECONDS || 6);
const skip = (EXPECTED.length === 0 || !process.env[kelmor.LIBRARY_ENV]) &&
  'needs kelmor_with_speech and KELMOR_LIBRARY';

// The next `count` wake events, or a failure naming those heard when they do not come in time.
function wakes(listener, count = EXPECTED.length, seconds = SECONDS) {
  return new Promise((resolve, reject) => {
    const heard = [];
    const timer = setTimeout(() => {
      listener.off('wake', onWake);
      reject(new Error(`heard ${JSON.stringify(heard.map((e) => e.keyword))} in ${seconds} s`));
    }, seconds * 1000);
    function onWake(event) {
      heard.push(event);
      if (heard.length === count) {
        clearTimeout(timer);
        listener.off('wake', onWake);
        resolve(heard);
      }
    }
    listener.on('wake', onWake);
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function busy(ms) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    // The JavaScript thread takes no events meanwhile.
  }
}

describe('speech heard', { skip }, () => {
  it('wake events name the keywords in order, on the main thread, after their log lines',
    async () => {
      const listener = new kelmor.Listener({ logLevel: 'info' });
      // One stream, in the order the library called: its line about a detection comes first.
      const stream = [];
      const threads = new Set();
      listener.on('log', ({ level, line }) => stream.push(`${level} ${line}`));
      listener.on('wake', ({ keyword }) => {
        stream.push(`wake ${keyword}`);
        threads.add(isMainThread);
      });
      const begin = Date.now();
      try {
        const heard = wakes(listener);
        assert.equal(listener.start(), listener);
        assert.equal(listener.listening, true);
        const events = await heard;
        assert.deepEqual(events.map((e) => e.keyword), EXPECTED);
        for (const { time } of events) {
          assert.ok(time instanceof Date && time >= begin && time <= Date.now(), String(time));
        }
        assert.deepEqual([...threads], [true]);
        const detections = stream.filter((entry) => / Keyword detected: |^wake /.test(entry));
        assert.deepEqual(detections, EXPECTED.flatMap((name) =>
          [`info [kelmor.dll] Keyword detected: ${name}`, `wake ${name}`]));
      } finally {
        listener.close();
      }
      assert.equal(listener.listening, false);
      assert.throws(() => listener.start(), { name: 'KelmorError', message: /closed/ });
    });

  it('stop() from a wake listener ends listening at once; start() hears it all again', async () => {
    const listener = new kelmor.Listener();
    const keywords = [];
    listener.on('wake', ({ keyword }) => keywords.push(keyword));
    try {
      listener.once('wake', () => {
        listener.stop();
        assert.equal(listener.listening, false);
      });
      listener.start();
      await wakes(listener, 1);
      // The second keyword is in the speech, but no wake follows a stop.
      await sleep(1500);
      assert.deepEqual(keywords, EXPECTED.slice(0, 1));

      listener.start();
      await wakes(listener);
      assert.deepEqual(keywords, [EXPECTED[0], ...EXPECTED]);
    } finally {
      listener.close();
    }
  });

  it('wakes heard while JavaScript is busy are queued and delivered afterwards', async () => {
    const listener = new kelmor.Listener();
    try {
      const heard = wakes(listener);
      listener.start();
      busy(3000);
      const busyEnd = Date.now();
      const events = await heard;
      assert.deepEqual(events.map((e) => e.keyword), EXPECTED);
      // Its time is when the library told us, not when JavaScript got to it.
      assert.ok(events[0].time <= busyEnd, `${events[0].time.toISOString()} after the busy loop`);
    } finally {
      listener.close();
    }
  });

  it('one Listener listens at a time', async () => {
    const first = new kelmor.Listener();
    const second = new kelmor.Listener();
    try {
      first.start();
      assert.throws(() => second.start(),
        { name: 'KelmorError', message: 'another Listener is listening; one listens at a time' });
      first.close();
      const heard = wakes(second);
      second.start();
      assert.deepEqual((await heard).map((e) => e.keyword), EXPECTED);
    } finally {
      first.close();
      second.close();
    }
  });
});

// Whole processes: what keeps them alive, and how they end while the library's threads run.
describe('process lifetime', { skip }, () => {
  const printWakes = `
    const { Listener } = require('kelmor');
    const listener = new Listener();
    let count = 0;
    listener.on('wake', ({ keyword }) => { count += 1; console.log('WAKE', keyword); });`;
  const cases = [
    {
      name: 'a started Listener keeps the process alive until close() from a wake listener',
      script: `${printWakes}
        listener.on('wake', () => { if (count === ${EXPECTED.length}) listener.close(); });
        listener.start();`,
      status: 0,
      stdout: EXPECTED.map((name) => `WAKE ${name}\n`).join(''),
    },
    {
      name: 'after stop() nothing keeps the process alive',
      script: `${printWakes}
        listener.on('wake', () => { if (count === ${EXPECTED.length}) listener.stop(); });
        listener.start();`,
      status: 0,
      stdout: EXPECTED.map((name) => `WAKE ${name}\n`).join(''),
    },
    {
      name: 'close() with wakes queued drops them, and the process exits by itself',
      script: `${printWakes}
        listener.start();
        const until = Date.now() + 3000;
        while (Date.now() < until) {}
        listener.close();
        setTimeout(() => console.log('after close:', count, 'wakes'), 1000);`,
      status: 0,
      stdout: 'after close: 0 wakes\n',
    },
    {
      name: 'process.exit() from a wake listener while listening',
      script: `${printWakes}
        listener.on('wake', () => process.exit(3));
        listener.start();`,
      status: 3,
      stdout: `WAKE ${EXPECTED[0]}\n`,
    },
    {
      name: 'an exception thrown by a wake listener is uncaught, and the process ends',
      script: `${printWakes}
        listener.on('wake', ({ keyword }) => { throw new Error('host failed on ' + keyword); });
        listener.start();`,
      status: 1,
      stdout: `WAKE ${EXPECTED[0]}\n`,
      stderr: new RegExp(`Error: host failed on ${EXPECTED[0]}`),
    },
    {
      name: 'a worker thread terminated while listening lets the main thread listen next',
      script: `
        const { Worker } = require('worker_threads');
        const { Listener } = require('kelmor');
        const worker = new Worker(\`
          const { parentPort } = require('worker_threads');
          const { Listener } = require('kelmor');
          new Listener().on('wake', ({ keyword }) => parentPort.postMessage(keyword)).start();\`,
          { eval: true });
        worker.once('message', (keyword) => {
          console.log('WORKER', keyword);
          worker.terminate().then(() => {
            const listener = new Listener();
            let count = 0;
            listener.on('wake', ({ keyword }) => {
              console.log('WAKE', keyword);
              if (++count === ${EXPECTED.length}) listener.close();
            });
            listener.start();
          });
        });`,
      status: 0,
      stdout: `WORKER ${EXPECTED[0]}\n${EXPECTED.map((name) => `WAKE ${name}\n`).join('')}`,
    },
  ];
  for (const { name, script, status, stdout, stderr } of cases) {
    it(name, () => {
      const run = runNode(['-e', script], { timeout: 30000 });
      assert.equal(run.signal, null, String(run));
      assert.equal(run.status, status, String(run));
      assert.equal(run.stdout, stdout, String(run));
      if (stderr) {
        assert.match(run.stderr, stderr);
      }
    });
  }
});
