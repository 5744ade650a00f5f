// The peer of the benchmark: the same "add" tool (two integers in, {sum} out as structured
// content with an output schema) served over stdio by the official TypeScript SDK, using the
// packages pinned in tests/interop.

import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '../../tests/interop/package.json'));
const load = (name) => import(pathToFileURL(require.resolve(name)).href);

const { McpServer } = await load('@modelcontextprotocol/sdk/server/mcp.js');
const { StdioServerTransport } = await load('@modelcontextprotocol/sdk/server/stdio.js');
const { z } = await load('zod');

const server = new McpServer({ name: 'ts-sample', version: '1.0.0' });
server.registerTool(
  'add',
  {
    description: 'Adds two integers.',
    inputSchema: { a: z.number().int().describe('first addend'), b: z.number().int().describe('second addend') },
    outputSchema: { sum: z.number().int() },
  },
  async ({ a, b }) => {
    const out = { sum: a + b };
    return { content: [{ type: 'text', text: JSON.stringify(out) }], structuredContent: out };
  },
);
await server.connect(new StdioServerTransport());
