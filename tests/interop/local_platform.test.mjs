// End to end on one machine: the official MCP client drives `corvane stdio` against the
// local platform (corvane-testbed -local), whose sandboxes really run. A sandbox is created,
// files written, commands run, a matplotlib chart comes back as an inline PNG, a managed
// project serves HTTP, and `corvane forward` brings that server to a local port.
//   node run.mjs local_platform.test.mjs <corvane> <corvane-testbed>

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { watchdog, run } from './common.mjs';
import { startPlatform, demoSession, connect, stopAll } from '../../testbed/demo/local_platform.mjs';

const [corvane, testbed] = process.argv.slice(3);
if (!corvane || !testbed) {
  console.error('usage: node run.mjs local_platform.test.mjs <corvane> <corvane-testbed>');
  process.exit(2);
}
watchdog(200);
const work = mkdtempSync(join(tmpdir(), 'corvane-local-platform-'));
const transcript = [];
const log = (line) => transcript.push(line);
process.on('exit', () => {
  stopAll();
  rmSync(work, { recursive: true, force: true });
});

let platform;
let out;
await run([
  ['the local platform starts and a device enrolls', async () => {
    platform = await startPlatform({ corvane, testbed, work, log });
    assert.equal(platform.ready.runtime, 'local');
    // Where bubblewrap cannot isolate (or CORVANE_LOCAL_ISOLATION=none), the sandboxes run
    // unisolated and every step below must hold all the same; the output says which ran.
    console.log(platform.ready.isolated
      ? '     sandboxes isolated with bubblewrap'
      : `     sandboxes run WITHOUT isolation (CORVANE_LOCAL_ISOLATION=${process.env.CORVANE_LOCAL_ISOLATION ?? 'auto'})`);
  }],
  ['the scripted session runs every kind of tool', async () => {
    try {
      out = await demoSession({ corvane, env: platform.env, work, log });
    } catch (err) {
      console.error(transcript.join('\n'));
      throw err;
    }
  }],
  ['tools, shells and files', () => {
    assert.equal(out.tools.length, 26);
    assert.equal(out.sandbox.sandbox_id, 'demo');
    assert.equal(out.run.exit_code, 0);
    assert.match(out.run.output, /^Hello from 3\.[0-9.]+ in \/workspace\/app\nhello from the provisioner\n$/);
    assert.equal(out.sessionKept.output, '/workspace/app/notes demo\n');
    assert.equal(out.timeout.status, 'hard_timeout');
    assert.match(out.read.content, /^print\(/);
    assert.equal(out.search.matches[0].line, 2);
    assert.equal(out.replace.replacements, 1);
    assert.deepEqual(out.list.files, ['/workspace/app/hello.py']);
    assert.equal(out.bgLogs.logs.output, 'tick 1\ntick 2\ntick 3\n');
    assert.equal(out.bgLogs.logs.cursor, 21);
  }],
  ['python keeps its state and a chart comes back as an inline PNG', () => {
    assert.deepEqual(out.code.result, { 'text/plain': '31' });
    assert.deepEqual(out.codeState.result, { 'text/plain': '[5, 6, 9]' });
    assert.equal(out.chart?.mimeType, 'image/png');
    const png = Buffer.from(out.chart.data, 'base64');
    assert.ok(png.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])));
    assert.ok(png.length > 5000, `a real chart, not a placeholder: ${png.length} bytes`);
  }],
  ['a managed project serves HTTP, reached through corvane forward', () => {
    assert.equal(out.project.status, 'running');
    assert.deepEqual(out.project.ports, [8000]);
    assert.equal(out.port.ready, true);
    assert.equal(out.projects.projects[0].health, 'healthy');
    assert.match(out.page, /<h1>Hello from a corvane sandbox<\/h1>/);
    assert.match(out.projectLogs.logs, /"GET \/ HTTP\/1\.1" 200/);
  }],
  ['the file tools stay inside the workspace', async () => {
    const { client } = await connect({ corvane, env: platform.env, log });
    try {
      const url = out.sandbox.sandbox_url;
      const outside = await client.callTool({ name: 'file_read', arguments: { sandbox_url: url, file: '/etc/passwd' } });
      assert.equal(outside.isError, true);
      assert.match(outside.content[0].text, /outside the workspace.*\(status 403\)/);
      const up = await client.callTool({ name: 'file_write', arguments: { sandbox_url: url, file: '/workspace/../tmp/x', content: 'x' } });
      assert.equal(up.isError, true);
    } finally {
      await client.close();
    }
  }],
]);
process.exit(0);
