// Long and cancelled tool calls, with the official MCP client driving `corvane stdio` against
// the local platform, whose shells and kernels really run. One case per run, so that the two
// slow ones (a minute and more each, because the client's own 60 s timeout is what they test)
// run beside the rest of the suite:
//   node run.mjs long_calls.test.mjs <corvane> <corvane-testbed> progress|timeout|cancel
//
// progress: a 75 s command_run with the client's default 60 s timeout, reset by progress,
//           completes, and no progress notification comes after its answer.
// timeout:  the same call without a progress token times out in the client, which cancels it;
//           corvane interrupts the command, and the session's next call answers at once.
// cancel:   a command_run and a code_exec cancelled after a second, and a command_run whose
//           client goes away, are interrupted in the sandbox: the next call in the same
//           session or kernel answers at once, and corvane logs what it interrupted.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { watchdog, run } from './common.mjs';
import { startPlatform, connect, stopAll } from '../../testbed/demo/local_platform.mjs';

const [corvane, testbed, mode] = process.argv.slice(3);
if (!corvane || !testbed || !['progress', 'timeout', 'cancel'].includes(mode)) {
  console.error('usage: node run.mjs long_calls.test.mjs <corvane> <corvane-testbed> progress|timeout|cancel');
  process.exit(2);
}
watchdog(240);
const work = mkdtempSync(join(tmpdir(), `corvane-long-calls-${mode}-`));
const transcript = [];
const log = (line) => transcript.push(line);
process.on('exit', (code) => {
  if (code !== 0) console.error(transcript.join('\n'));
  stopAll();
  rmSync(work, { recursive: true, force: true });
});

// A call that must answer well inside the time the work it follows would have taken.
const prompt = { timeout: 20000 };

let platform;
let session;
let url;
const clientErrors = [];

async function sessionInSandbox(id) {
  platform = await startPlatform({ corvane, testbed, work, log });
  session = await connect({ corvane, env: platform.env, log });
  session.client.onerror = (err) => clientErrors.push(String(err));
  url = (await session.call('sandbox_create', { sandbox_id: id })).value.sandbox_url;
}

async function runStill(seconds, options) {
  const started = Date.now();
  const result = await session.client.callTool(
    { name: 'command_run', arguments: { sandbox_url: url, command: 'true', session_id: 'main' } },
    undefined,
    options,
  );
  assert.equal(result.isError ?? false, false, JSON.stringify(result));
  assert.ok(Date.now() - started < seconds * 1000, `the session answered after ${Date.now() - started} ms`);
}

const cases = {
  progress: [
    ['a 75 s command completes within a 60 s timeout that progress resets', async () => {
      await sessionInSandbox('progress');
      const beats = [];
      const result = await session.client.callTool(
        { name: 'command_run', arguments: { sandbox_url: url, command: 'sleep 75; echo done', session_id: 'main', timeout: 120 } },
        undefined,
        { onprogress: (p) => beats.push(p), resetTimeoutOnProgress: true },
      );
      assert.equal(result.isError ?? false, false, JSON.stringify(result));
      assert.equal(result.structuredContent.output, 'done\n');
      assert.equal(result.structuredContent.status, 'completed');
      // Every 5 s: some fourteen beats, each the seconds elapsed against the call's timeout.
      assert.ok(beats.length >= 12, `only ${beats.length} progress notifications`);
      beats.forEach((b, i) => {
        assert.equal(b.progress, 5 * (i + 1));
        assert.equal(b.total, 120);
        assert.equal(b.message, `command_run still running after ${5 * (i + 1)} s`);
      });
      // A beat after the answer would reach the client as one for an unknown token.
      await new Promise((r) => setTimeout(r, 6000));
      assert.deepEqual(clientErrors, []);
    }],
  ],
  timeout: [
    ['without a progress token the client gives up after 60 s', async () => {
      await sessionInSandbox('timeout');
      const started = Date.now();
      await assert.rejects(
        session.client.callTool({ name: 'command_run', arguments: { sandbox_url: url, command: 'sleep 75', session_id: 'main', timeout: 120 } }),
        /Request timed out/,
      );
      const waited = Date.now() - started;
      assert.ok(waited >= 59000 && waited < 75000, `gave up after ${waited} ms`);
    }],
    ['corvane stays healthy and the session answers at once', async () => {
      await runStill(15, prompt);
      assert.deepEqual(clientErrors, []);
    }],
  ],
  cancel: [
    ['a cancelled command is interrupted in its session', async () => {
      await sessionInSandbox('cancel');
      const controller = new AbortController();
      const call = session.client.callTool(
        { name: 'command_run', arguments: { sandbox_url: url, command: 'sleep 30', session_id: 'main' } },
        undefined,
        { signal: controller.signal },
      );
      setTimeout(() => controller.abort('enough'), 1000);
      await assert.rejects(call);
      await runStill(15, prompt);
    }],
    ['a cancelled execution is interrupted in its kernel, which keeps its state', async () => {
      await session.call('code_exec', { sandbox_url: url, context_id: 'k', code: 'x = 41' });
      const controller = new AbortController();
      const call = session.client.callTool(
        { name: 'code_exec', arguments: { sandbox_url: url, context_id: 'k', code: 'import time\ntime.sleep(30)' } },
        undefined,
        { signal: controller.signal },
      );
      setTimeout(() => controller.abort('enough'), 1000);
      await assert.rejects(call);
      const started = Date.now();
      const next = await session.client.callTool(
        { name: 'code_exec', arguments: { sandbox_url: url, context_id: 'k', code: 'x + 1' } },
        undefined,
        prompt,
      );
      assert.ok(Date.now() - started < 15000, `the kernel answered after ${Date.now() - started} ms`);
      assert.deepEqual(next.structuredContent.result, { 'text/plain': '42' });
    }],
    ['each interrupt is logged once', async () => {
      // The runtime frees the kernel before it answers the interrupt, so the next call's
      // answer may overtake the log line.
      const want = `code_exec cancelled: interrupted code context "k" of ${url}`;
      for (let i = 0; i < 50 && !session.stderr.join('').includes(want); i++) {
        await new Promise((r) => setTimeout(r, 100));
      }
      const stderr = session.stderr.join('');
      const lines = (what) => stderr.split('\n').filter((l) => l.includes(what));
      assert.equal(lines(`command_run cancelled: interrupted shell session "main" of ${url}`).length, 1, stderr);
      assert.equal(lines(`code_exec cancelled: interrupted code context "k" of ${url}`).length, 1, stderr);
      assert.deepEqual(clientErrors, []);
    }],
    ['a client that goes away has its command interrupted too', async () => {
      const call = session.client.callTool({ name: 'command_run', arguments: { sandbox_url: url, command: 'sleep 30', session_id: 'main' } });
      call.catch(() => {});
      await new Promise((r) => setTimeout(r, 1000));
      const gone = session;
      await gone.client.close();  // the end of corvane's input
      assert.match(gone.stderr.join(''), /command_run cancelled: interrupted shell session "main"/);
      session = await connect({ corvane, env: platform.env, log });
      await runStill(15, prompt);
    }],
  ],
};

await run(cases[mode]);
await session?.client.close();
process.exit(0);
