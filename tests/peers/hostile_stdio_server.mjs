// A scripted stdio MCP server that misbehaves on request, for what no real server does. It
// answers initialize and tools/list like any server; each tool is one misbehaviour:
//   flood          {bytes}: writes that many bytes to standard output without a line end, then
//                  stays silent (bytes 0: without end)
//   huge           {bytes}: answers with one valid line of about that many bytes
//   bad-utf8       answers with a line whose text is not valid UTF-8
//   stray-bad-utf8 sends a notification that is not valid UTF-8, then answers normally
//   stderr-flood   {bytes}: writes that many bytes to standard error without a line end, then
//                  answers normally
//   exit           exits at once
//   deaf-flood     {pings}: stops reading standard input for good, sends that many "ping"
//                  requests of its own, then answers "flooded"
//   plain          answers "plain"
// The first argument "flood-init" floods standard output instead of answering initialize.
import readline from 'node:readline';

const mode = process.argv[2] ?? '';
const send = (message) => process.stdout.write(JSON.stringify(message) + '\n');
const tools = ['flood', 'huge', 'bad-utf8', 'stray-bad-utf8', 'stderr-flood', 'exit', 'deaf-flood', 'plain'].map((name) => ({
  name,
  description: `the ${name} tool`,
  inputSchema: { type: 'object', properties: {} },
}));
const text = (id, value) => send({ jsonrpc: '2.0', id, result: { content: [{ type: 'text', text: value }] } });

// Writes `bytes` bytes (0: forever) of 'x' in large chunks, waiting whenever the pipe is full.
function pour(stream, bytes, done = () => {}) {
  const chunk = Buffer.alloc(1 << 20, 'x');
  let left = bytes;
  const more = () => {
    while (bytes === 0 || left > 0) {
      const piece = bytes === 0 || left >= chunk.length ? chunk : chunk.subarray(0, left);
      left -= piece.length;
      if (!stream.write(piece)) {
        stream.once('drain', more);
        return;
      }
    }
    done();
  };
  more();
}

// A line whose string holds the bytes FF FE, which no UTF-8 text contains.
const invalidLine = (message) => {
  const [head, tail] = JSON.stringify(message).split('@@');
  return Buffer.concat([Buffer.from(head), Buffer.from([0xff, 0xfe]), Buffer.from(tail + '\n')]);
};

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  const message = JSON.parse(line);
  if (message.id === undefined) return;
  switch (message.method) {
    case 'initialize':
      if (mode === 'flood-init') return pour(process.stdout, 0);
      return send({
        jsonrpc: '2.0',
        id: message.id,
        result: { protocolVersion: message.params.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: 'hostile', version: '1.0.0' } },
      });
    case 'tools/list':
      return send({ jsonrpc: '2.0', id: message.id, result: { tools } });
    case 'tools/call': {
      const { name, arguments: args } = message.params;
      const bytes = args?.bytes ?? 0;
      switch (name) {
        case 'flood':
          return pour(process.stdout, bytes);
        case 'huge':
          return text(message.id, 'y'.repeat(bytes));
        case 'bad-utf8':
          return process.stdout.write(
            invalidLine({ jsonrpc: '2.0', id: message.id, result: { content: [{ type: 'text', text: 'broken @@ text' }] } }),
          );
        case 'stray-bad-utf8':
          process.stdout.write(invalidLine({ jsonrpc: '2.0', method: 'notifications/message', params: { data: '@@' } }));
          return text(message.id, 'after the stray line');
        case 'stderr-flood':
          return pour(process.stderr, bytes, () => text(message.id, 'after the flood'));
        case 'exit':
          return process.exit(0);
        case 'deaf-flood':
          lines.close();
          process.stdin.pause();
          setInterval(() => {}, 1 << 30);  // stays alive with nothing left to read
          for (let i = 0; i < (args?.pings ?? 0); i++) send({ jsonrpc: '2.0', id: `ping-${i}`, method: 'ping' });
          return text(message.id, 'flooded');
        default:
          return text(message.id, 'plain');
      }
    }
    default:
      return send({ jsonrpc: '2.0', id: message.id, error: { code: -32601, message: 'Method not found' } });
  }
});
