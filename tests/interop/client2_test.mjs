// The stateless-era client, @modelcontextprotocol/client 2.x: discover, list and call tools
// without initialize, in pinned and automatic negotiation; and its session-era mode too.

import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { checkCancellation, checkTools, run, server, serverInfo, watchdog } from './common.mjs';

watchdog(90);

async function connect(versionNegotiation) {
  const client = new Client({ name: 'interop-client2', version: '2.0.0' }, { versionNegotiation });
  await client.connect(new StdioClientTransport({ command: server, stderr: 'inherit' }));
  return client;
}

await run([
  [
    'pinned to 2026-07-28: discover, tools',
    async () => {
      const client = await connect({ mode: { pin: '2026-07-28' } });
      assert.equal(client.getProtocolEra(), 'modern');
      assert.equal(client.getNegotiatedProtocolVersion(), '2026-07-28');
      assert.deepEqual(client.getServerVersion(), serverInfo);
      assert.match(client.getInstructions(), /sample server/);
      const discovered = await client.discover();
      assert.ok(discovered.supportedVersions.includes('2026-07-28'));
      assert.deepEqual(discovered.capabilities.tools, { listChanged: true });
      await checkTools(client);
      await client.close();
    },
  ],
  [
    'automatic negotiation picks the stateless era',
    async () => {
      const client = await connect({ mode: 'auto' });
      assert.equal(client.getProtocolEra(), 'modern');
      await checkTools(client);
      await checkCancellation(client);
      await client.close();
    },
  ],
  [
    'session-era mode still initializes',
    async () => {
      const client = await connect({ mode: 'legacy' });
      assert.equal(client.getProtocolEra(), 'legacy');
      assert.equal(client.getNegotiatedProtocolVersion(), '2025-11-25');
      await checkTools(client);
      await client.close();
    },
  ],
]);
