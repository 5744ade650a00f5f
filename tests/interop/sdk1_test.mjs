// The official TypeScript SDK client, 1.x: initialize at every session-era version, list and
// call tools with its output-schema checks, cancel a call.

import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { checkCancellation, checkTools, legacyVersions, run, server, serverInfo, watchdog } from './common.mjs';

watchdog(90);

// Offers `version` in initialize instead of the client's newest, and notes the answer.
class PinnedVersion {
  constructor(inner, version) {
    this.inner = inner;
    this.version = version;
  }
  async start() {
    this.inner.onmessage = (m, extra) => {
      if (m.id !== undefined && m.id === this.initId) this.negotiated = m.result?.protocolVersion;
      this.onmessage?.(m, extra);
    };
    this.inner.onclose = () => this.onclose?.();
    this.inner.onerror = (e) => this.onerror?.(e);
    await this.inner.start();
  }
  async send(message, options) {
    if (message.method === 'initialize') {
      message = { ...message, params: { ...message.params, protocolVersion: this.version } };
      this.initId = message.id;
    }
    await this.inner.send(message, options);
  }
  async close() {
    await this.inner.close();
  }
}

async function connect(version) {
  const transport = new PinnedVersion(new StdioClientTransport({ command: server, stderr: 'inherit' }), version);
  const client = new Client({ name: 'interop-sdk1', version: '1.0.0' });
  await client.connect(transport);
  assert.equal(transport.negotiated, version);
  return client;
}

const steps = legacyVersions.map((version) => [
  `initialize at ${version}, tools, logging`,
  async () => {
    const client = await connect(version);
    assert.deepEqual(client.getServerVersion(), serverInfo);
    assert.match(client.getInstructions(), /sample server/);
    const caps = client.getServerCapabilities();
    assert.deepEqual(caps.tools, { listChanged: true });
    assert.deepEqual(caps.logging, {});
    await client.ping();
    await client.setLoggingLevel('debug');
    await checkTools(client);
    await client.close();
  },
]);
steps.push([
  'cancel a call',
  async () => {
    const client = await connect('2025-06-18');
    await checkCancellation(client);
    await client.close();
  },
]);
steps.push([
  'a version the server does not know gets its newest',
  async () => {
    const transport = new PinnedVersion(new StdioClientTransport({ command: server, stderr: 'inherit' }), '2099-01-01');
    const client = new Client({ name: 'interop-sdk1', version: '1.0.0' });
    await client.connect(transport);
    assert.equal(transport.negotiated, '2025-11-25');
    await client.close();
  },
]);

await run(steps);
