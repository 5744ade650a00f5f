// Shared by the interop scripts: where the sample server is, and small assertion helpers.
// Every script exits non-zero on the first failure, and is killed by a watchdog rather than
// hanging when a client or the server stops answering.

import assert from 'node:assert/strict';

export const server = process.env.MCP_SAMPLE_SERVER ?? process.argv[2];
if (!server) {
  console.error('usage: node <script> <path to mcp_sample_server> (or set MCP_SAMPLE_SERVER)');
  process.exit(2);
}

export const serverInfo = { name: 'corvane-sample', version: '1.0.0' };
export const toolNames = ['add', 'echo', 'fail', 'pixel', 'slow', 'whoami'];
export const legacyVersions = ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25'];

export function watchdog(seconds = 60) {
  const timer = setTimeout(() => {
    console.error(`timed out after ${seconds}s`);
    process.exit(1);
  }, seconds * 1000);
  timer.unref();
}

// Runs the named steps in order, printing each, and exits 1 on the first failure.
export async function run(steps) {
  for (const [name, step] of steps) {
    try {
      await step();
      console.log(`ok   ${name}`);
    } catch (err) {
      console.error(`FAIL ${name}\n${err?.stack ?? err}`);
      process.exit(1);
    }
  }
}

// The checks every client makes of the same sample tools.
export async function checkTools(client) {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), toolNames);
  const echo = tools.find((t) => t.name === 'echo');
  assert.equal(echo.inputSchema.type, 'object');
  assert.deepEqual(echo.inputSchema.required, ['text']);
  assert.equal(echo.outputSchema.type, 'object');
  assert.equal(tools.find((t) => t.name === 'slow').outputSchema, undefined);

  // The client checks structuredContent against the output schema itself.
  const echoed = await client.callTool({ name: 'echo', arguments: { text: 'hello <world>' } });
  assert.equal(echoed.isError ?? false, false);
  assert.deepEqual(echoed.content, [{ type: 'text', text: 'hello <world>' }]);
  assert.deepEqual(echoed.structuredContent, {
    length: 13,
    text: 'hello <world>',
    words: ['hello', '<world>'],
  });
  assert.deepEqual(Object.keys(echoed.structuredContent), ['length', 'text', 'words']);

  const sum = await client.callTool({ name: 'add', arguments: { a: 40, b: 2 } });
  assert.deepEqual(sum.structuredContent, { sum: 42 });
  assert.deepEqual(sum.content, [{ type: 'text', text: '{"sum":42}' }]);

  const invalid = await client.callTool({ name: 'add', arguments: { a: 'x', b: 2 } });
  assert.equal(invalid.isError, true);
  assert.equal(invalid.content[0].text, 'validating "arguments": /a: has type string, want integer');

  const failed = await client.callTool({ name: 'fail', arguments: { message: 'it broke' } });
  assert.equal(failed.isError, true);
  assert.deepEqual(failed.content, [{ type: 'text', text: 'it broke' }]);

  const pixel = await client.callTool({ name: 'pixel', arguments: {} });
  assert.equal(pixel.content[1].type, 'image');
  assert.equal(pixel.content[1].mimeType, 'image/png');
  assert.ok(Buffer.from(pixel.content[1].data, 'base64').subarray(1, 4).equals(Buffer.from('PNG')));
}

// A call the client gives up on: the client's promise rejects, and the session goes on.
export async function checkCancellation(client) {
  const controller = new AbortController();
  const call = client.callTool({ name: 'slow', arguments: {} }, undefined, {
    signal: controller.signal,
  });
  setTimeout(() => controller.abort('enough'), 100);
  await assert.rejects(call);
  const sum = await client.callTool({ name: 'add', arguments: { a: 1, b: 1 } });
  assert.deepEqual(sum.structuredContent, { sum: 2 });
}
