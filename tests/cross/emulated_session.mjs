// A build for another processor, run under user-mode emulation (scripts/cross --check starts it
// with a wrapper that runs the binary under qemu): `version` and `help` print what the native
// build prints, and a `stdio` session against the local platform initializes, creates a sandbox
// and runs a command in it.
//
//   node emulated_session.mjs --corvane WRAPPER --native BIN --target TARGET --testbed BIN --work DIR

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { resolve } from 'node:path';
import { connect, startPlatform, stopAll } from '../../testbed/demo/local_platform.mjs';

const opt = {};
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) opt[argv[i].replace(/^--/, '')] = argv[i + 1];
for (const name of ['corvane', 'native', 'target', 'testbed', 'work']) {
  if (!opt[name]) {
    console.error('usage: node emulated_session.mjs --corvane WRAPPER --native BIN --target TARGET --testbed BIN --work DIR');
    process.exit(2);
  }
}
const corvane = resolve(opt.corvane);
const native = resolve(opt.native);
const run = (bin, ...args) => execFileSync(bin, args, { encoding: 'utf8', env: { ...process.env, CORVANE_CONFIG: '/nonexistent/corvane.json' } });
const log = (line) => console.log(line);
process.on('exit', stopAll);

try {
  // The build's facts: the same version and commit, its own OpenSSL, its own target.
  const version = run(corvane, 'version');
  const nativeVersion = run(native, 'version');
  log(version.trimEnd());
  assert.equal(version.split('\n').slice(0, 2).join('\n'), nativeVersion.split('\n').slice(0, 2).join('\n'));
  assert.match(version, /\nopenssl: OpenSSL 3\.[0-9]+\.[0-9]+[^\n]*\ntarget:  ([^\n]+)\n$/);
  assert.equal(version.match(/\ntarget:  ([^\n]+)\n$/)[1], opt.target);

  // Every text of the usage, byte for byte.
  assert.equal(run(corvane, 'help'), run(native, 'help'));
  log('help: the same text as the native build');

  const { env } = await startPlatform({ corvane, testbed: resolve(opt.testbed), work: resolve(opt.work), log });
  const { client, call } = await connect({ corvane, env, log });
  try {
    assert.equal(client.getServerVersion()?.name, 'qo-sandbox');
    const { tools } = await client.listTools();
    assert.equal(tools.length, 26);
    const created = (await call('sandbox_create', { sandbox_id: 'emulated' })).value;
    assert.ok(created.sandbox_url, 'sandbox_create answers with the sandbox URL');
    const ran = (await call('command_run', { sandbox_url: created.sandbox_url, command: 'echo "ran in $PWD"; exit 3' })).value;
    assert.equal(ran.exit_code, 3);
    assert.equal(ran.output, 'ran in /workspace\n');
  } finally {
    await client.close().catch(() => {});
  }
  log(`\n${opt.target} under emulation: version, help and a stdio session passed`);
  stopAll();
  process.exit(0);
} catch (err) {
  console.error(`emulated session failed: ${err?.stack ?? err}`);
  stopAll();
  process.exit(1);
}
