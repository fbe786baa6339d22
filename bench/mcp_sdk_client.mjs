// The official TypeScript SDK's client doing what ovra-bench-mcp measures: `tools/call` round
// trips of "echo" against server-everything. Prints {"median_us": n}.
// Usage: node mcp_sdk_client.mjs PEERS_DIR stdio|http SERVER_SCRIPT_OR_URL CALLS
import { pathToFileURL } from 'node:url';

const [peers, transport, target, callsText] = process.argv.slice(2);
const sdk = (path) => import(pathToFileURL(`${peers}/node_modules/@modelcontextprotocol/sdk/dist/esm/${path}`).href);
const { Client } = await sdk('client/index.js');
const client = new Client({ name: 'bench', version: '1.0.0' });
if (transport === 'stdio') {
  const { StdioClientTransport } = await sdk('client/stdio.js');
  await client.connect(new StdioClientTransport({ command: process.execPath, args: [target, 'stdio'], stderr: 'ignore' }));
} else {
  const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');
  await client.connect(new StreamableHTTPClientTransport(new URL(target)));
}
const calls = Number(callsText);
const times = [];
for (let i = 0; i < calls + 50; i += 1) {
  const start = process.hrtime.bigint();
  await client.callTool({ name: 'echo', arguments: { message: 'ping' } });
  if (i >= 50) times.push(Number(process.hrtime.bigint() - start) / 1000);
}
times.sort((a, b) => a - b);
process.stdout.write(JSON.stringify({ median_us: times[Math.floor(times.length / 2)] }) + '\n');
await client.close();
process.exit(0);
