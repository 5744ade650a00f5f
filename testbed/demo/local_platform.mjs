// corvane's main job on one machine: the local platform (corvane-testbed -local), a device
// enrolled with `corvane init`, and an MCP session with `corvane stdio` driven by the
// official TypeScript client. scripts/demo runs it; tests/interop/local_platform.test.mjs
// asserts on it.
//
//   node local_platform.mjs demo  --corvane BIN --testbed BIN --work DIR
//   node local_platform.mjs serve --corvane BIN --testbed BIN --work DIR

import { spawn, execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
// The MCP SDK is installed once, pinned by tests/interop/package-lock.json (scripts/setup
// runs npm ci there), and imported from there by path: bare names would be looked up in
// node_modules beside this file, and Node ignores NODE_PATH for ES modules.
import { Client } from '../../tests/interop/node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js';
import { StdioClientTransport } from '../../tests/interop/node_modules/@modelcontextprotocol/sdk/dist/esm/client/stdio.js';

const children = new Set();

// Ends every process this module started; also run on exit and on Ctrl-C.
export function stopAll() {
  for (const child of children) {
    try {
      child.kill('SIGTERM');
    } catch {}
  }
  children.clear();
}

function track(child) {
  children.add(child);
  child.on('exit', () => children.delete(child));
  return child;
}

function firstLine(stream, what, timeoutMs = 30000) {
  return new Promise((resolveLine, reject) => {
    const rl = createInterface({ input: stream });
    const timer = setTimeout(() => reject(new Error(`${what}: no output after ${timeoutMs} ms`)), timeoutMs);
    rl.once('line', (line) => {
      clearTimeout(timer);
      resolveLine(line);
    });
    rl.once('close', () => {
      clearTimeout(timer);
      reject(new Error(`${what} ended before it was ready`));
    });
  });
}

// Starts the local platform and enrolls a device against it. Returns the ready line, the
// configuration path and the environment every corvane command needs.
export async function startPlatform({ corvane, testbed, work, log = console.log }) {
  mkdirSync(work, { recursive: true });
  const state = join(work, 'platform');
  // stdin stays open: when this process goes, the platform sees its end and stops.
  // CORVANE_LOCAL_ISOLATION (auto, bwrap, none) picks how sandboxes are isolated.
  const isolation = process.env.CORVANE_LOCAL_ISOLATION ?? 'auto';
  const tb = track(
    spawn(testbed, ['-local', '-isolation', isolation, '-state-dir', state, '-exit-on-stdin-eof'], {
      stdio: ['pipe', 'pipe', 'pipe'],
    }),
  );
  createInterface({ input: tb.stderr }).on('line', (line) => log(`  [platform] ${line}`));
  const ready = JSON.parse(await firstLine(tb.stdout, 'corvane-testbed'));
  const config = join(work, 'corvane', 'corvane.json');
  const env = { ...process.env, CORVANE_CONFIG: config };
  const run = (...args) => execFileSync(corvane, args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  log(`$ corvane init --app-url ${ready.control_url} --token <from the platform> --name demo`);
  log(indent(run('init', '--app-url', ready.control_url, '--token', ready.enroll_token, '--name', 'demo').trim()));
  log('$ corvane cluster use dev');
  log(indent(run('cluster', 'use', 'dev').trim()));
  return { ready, config, env, testbedProcess: tb };
}

function indent(text) {
  return text
    .split('\n')
    .map((l) => '  ' + l)
    .join('\n');
}

function clip(text, max = 600) {
  return text.length > max ? text.slice(0, max) + ` … (${text.length - max} more characters)` : text;
}

// One MCP session over `corvane stdio`, with a readable transcript.
export async function connect({ corvane, env, log = console.log }) {
  const transport = new StdioClientTransport({ command: corvane, args: ['stdio'], env, stderr: 'pipe' });
  const client = new Client({ name: 'corvane-demo', version: '1.0.0' });
  const stderr = [];
  transport.stderr?.on('data', (d) => stderr.push(d.toString()));
  await client.connect(transport);
  const call = async (name, args, { quiet = false } = {}) => {
    log(`\n→ ${name} ${JSON.stringify(args, (k, v) => (k === 'content' || k === 'code') && v.length > 80 ? clip(v, 80) : v)}`);
    const result = await client.callTool({ name, arguments: args }, undefined, { timeout: 180000 });
    const text = result.content?.find((c) => c.type === 'text')?.text ?? '';
    if (!quiet) log(indent(`← ${result.isError ? 'ERROR ' : ''}${clip(text)}`));
    for (const c of result.content ?? []) {
      if (c.type === 'image') log(`  ← image ${c.mimeType}, ${Buffer.from(c.data, 'base64').length} bytes`);
    }
    if (result.isError) throw new Error(`${name} failed: ${text}\n${stderr.join('')}`);
    let value = result.structuredContent;
    if (value === undefined) {
      try {
        value = JSON.parse(text);
      } catch {
        value = text;
      }
    }
    return { result, value };
  };
  return { client, call, stderr };
}

const chartCode = `import math
import matplotlib.pyplot as plt
xs = [i / 10 for i in range(80)]
fig, ax = plt.subplots(figsize=(6, 3.5))
ax.plot(xs, [math.sin(x) for x in xs], label="sin")
ax.plot(xs, [math.cos(x) for x in xs], label="cos")
ax.set_title("Drawn inside the sandbox")
ax.legend()
plt.show()`;

const indexHtml = `<!doctype html>
<title>Hello from a corvane sandbox</title>
<h1>Hello from a corvane sandbox</h1>
<p>Served by a managed project, forwarded to your browser by <code>corvane forward</code>.</p>
`;

// Spawns `corvane forward` and waits for its banner; returns the local port.
export async function forward({ corvane, env, target }) {
  const fwd = track(spawn(corvane, ['forward', target, '--local', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'] }));
  const banner = await firstLine(fwd.stdout, 'corvane forward');
  const m = banner.match(/localhost:(\d+)/);
  if (!m) throw new Error(`unexpected forward banner: ${banner}`);
  return { port: Number(m[1]), banner, process: fwd };
}

// The scripted session: every kind of tool, once. Returns what the checks need.
export async function demoSession({ corvane, env, work, log = console.log }) {
  const { client, call } = await connect({ corvane, env, log });
  const out = {};
  try {
    const { tools } = await client.listTools();
    out.tools = tools.map((t) => t.name);
    log(`\nThe server offers ${tools.length} tools: ${out.tools.join(', ')}`);

    const created = (await call('sandbox_create', { sandbox_id: 'demo' })).value;
    const url = created.sandbox_url;
    out.sandbox = created;

    out.secret = (await call('secret_set', { sandbox_id: 'demo', name: 'GREETING', value: 'hello from the provisioner' })).value;

    out.write = (await call('file_write', {
      sandbox_url: url,
      file: '/workspace/app/hello.py',
      content: 'import os, platform\nprint("Hello from", platform.python_version(), "in", os.getcwd())\n',
    })).value;
    out.run = (await call('command_run', { sandbox_url: url, command: 'python3 hello.py && echo "$GREETING"', session_id: 'main', exec_dir: '/workspace/app' })).value;
    out.session = (await call('command_run', { sandbox_url: url, command: 'mkdir -p notes && cd notes && export STAGE=demo', session_id: 'main' })).value;
    out.sessionKept = (await call('command_run', { sandbox_url: url, command: 'echo "$PWD $STAGE"', session_id: 'main' })).value;
    out.timeout = (await call('command_run', { sandbox_url: url, command: 'sleep 10', timeout: 1 })).value;

    out.read = (await call('file_read', { sandbox_url: url, file: '/workspace/app/hello.py', start_line: 2, end_line: 2 })).value;
    out.search = (await call('file_search', { sandbox_url: url, file: '/workspace/app/hello.py', regex: 'print' })).value;
    out.replace = (await call('file_replace', { sandbox_url: url, file: '/workspace/app/hello.py', old_str: 'Hello', new_str: 'Greetings' })).value;
    out.list = (await call('file_list', { sandbox_url: url, path: '/workspace', glob: '**/*.py' })).value;

    const bg = (await call('command_start', { sandbox_url: url, command: 'for i in 1 2 3; do echo tick $i; sleep 0.2; done' })).value;
    await new Promise((r) => setTimeout(r, 1000));
    out.bgLogs = (await call('command_logs', { sandbox_url: url, id: bg.id, cursor: 0 })).value;

    const first = (await call('code_exec', { sandbox_url: url, code: 'data = [3, 1, 4, 1, 5, 9, 2, 6]\nsum(data)' })).value;
    out.code = first;
    out.codeState = (await call('code_exec', { sandbox_url: url, context_id: first.context_id, code: 'sorted(data)[-3:]' })).value;
    const chart = await call('code_exec', { sandbox_url: url, context_id: first.context_id, code: chartCode });
    out.chart = chart.result.content.find((c) => c.type === 'image');
    if (out.chart) {
      out.chartPath = join(work, 'chart.png');
      writeFileSync(out.chartPath, Buffer.from(out.chart.data, 'base64'));
      log(`  chart saved to ${out.chartPath}`);
    }

    await call('file_write', { sandbox_url: url, file: '/workspace/projects/web/index.html', content: indexHtml });
    await call('file_write', {
      sandbox_url: url,
      file: '/workspace/projects/web/.sandbox-project.json',
      content: JSON.stringify({
        start_command: ['python3', '-m', 'http.server', '8000', '--bind', '127.0.0.1'],
        auto_restart: true,
        health_check: { port: 8000, path: '/' },
      }, null, 2),
    });
    out.project = (await call('project_start', { sandbox_url: url, name: 'web' })).value;
    out.port = (await call('port_wait', { sandbox_url: url, port: 8000, timeout_seconds: 30 })).value;
    out.projects = (await call('project_list', { sandbox_url: url })).value;

    log('\n$ corvane forward demo:8000 --local 0');
    const fwd = await forward({ corvane, env, target: 'demo:8000' });
    out.forwardPort = fwd.port;
    log(indent(fwd.banner));
    const page = await fetch(`http://127.0.0.1:${fwd.port}/`);
    out.page = await page.text();
    log(indent(`GET http://127.0.0.1:${fwd.port}/ → ${page.status}: ${out.page.match(/<h1>(.*)<\/h1>/)?.[1] ?? clip(out.page, 80)}`));
    out.projectLogs = (await call('project_logs', { sandbox_url: url, name: 'web' })).value;
    return out;
  } finally {
    await client.close().catch(() => {});
  }
}

async function main() {
  const [mode, ...rest] = process.argv.slice(2);
  const opt = {};
  for (let i = 0; i < rest.length; i += 2) opt[rest[i].replace(/^--/, '')] = rest[i + 1];
  if (!['demo', 'serve'].includes(mode) || !opt.corvane || !opt.testbed || !opt.work) {
    console.error('usage: node local_platform.mjs demo|serve --corvane BIN --testbed BIN --work DIR');
    process.exit(2);
  }
  const corvane = resolve(opt.corvane);
  const testbed = resolve(opt.testbed);
  const work = resolve(opt.work);
  for (const sig of ['SIGINT', 'SIGTERM']) {
    process.on(sig, () => {
      stopAll();
      process.exit(mode === 'serve' ? 0 : 130);
    });
  }
  process.on('exit', stopAll);

  console.log('Starting the local platform…');
  const { ready, config, env } = await startPlatform({ corvane, testbed, work });
  if (mode === 'serve') {
    const server = { command: corvane, args: ['stdio'], env: { CORVANE_CONFIG: config } };
    console.log(`\nThe local platform is running (sandboxes under ${ready.local_root}).`);
    console.log('\nClaude Desktop (claude_desktop_config.json) and Cursor (~/.cursor/mcp.json):\n');
    console.log(JSON.stringify({ mcpServers: { corvane: server } }, null, 2));
    console.log('\nVS Code (.vscode/mcp.json):\n');
    console.log(JSON.stringify({ servers: { corvane: { type: 'stdio', ...server } } }, null, 2));
    console.log(`\nOr talk to it yourself:  CORVANE_CONFIG=${config} ${corvane} stdio`);
    console.log(`Forward a sandbox port:  CORVANE_CONFIG=${config} ${corvane} forward <sandbox>:<port>`);
    console.log('\nPress Ctrl-C to stop the platform.');
    await new Promise(() => {});
  }
  const started = Date.now();
  const out = await demoSession({ corvane, env, work });
  console.log(`\nDone in ${((Date.now() - started) / 1000).toFixed(1)} s.`);
  if (out.chartPath) console.log(`The chart drawn in the sandbox is at ${out.chartPath}`);
  stopAll();
  process.exit(0);
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  main().catch((err) => {
    console.error(`demo failed: ${err?.stack ?? err}`);
    stopAll();
    process.exit(1);
  });
}
