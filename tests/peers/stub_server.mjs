// A scripted stdio MCP server for what real servers will not do on request. The mode is the
// first argument:
//   paging       tools/list in three pages; "twice" is listed on two pages
//   chatty       asks the client "ping" and an unknown method, and sends a notification; it
//                answers initialize only once both answers are right; answers tools/call "delayed" after arguments.ms
//   old-version  negotiates protocol version 2025-03-26
//   bad-version  answers with a version no client knows
//   silent       reads everything and answers nothing
//   exit-on-call exits as soon as a tools/call arrives
//   garbage      writes lines that are not JSON-RPC before every answer
//   no-tools     lists no tools
import readline from 'node:readline';

const mode = process.argv[2] ?? 'paging';
const send = (message) => process.stdout.write(JSON.stringify(message) + '\n');
const tool = (name, extra = {}) => ({
  name,
  description: `the ${name} tool`,
  inputSchema: { type: 'object', properties: {} },
  ...extra,
});
const pages = {
  undefined: { tools: [tool('first', { annotations: { readOnlyHint: true } }), tool('twice')], nextCursor: 'p2' },
  p2: { tools: [tool('second'), tool('twice')], nextCursor: 'p3' },
  p3: { tools: [tool('third')] },
};

let clientAnswers = 0;
let pendingInitialize = null;
const answerInitialize = (request) => {
  const version = mode === 'old-version' ? '2025-03-26' : mode === 'bad-version' ? '1999-01-01' : request.params.protocolVersion;
  send({ jsonrpc: '2.0', id: request.id, result: { protocolVersion: version, capabilities: { tools: {} }, serverInfo: { name: 'stub', version: '1.0.0' } } });
};

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const message = JSON.parse(line);
  if (mode === 'silent') return;
  if (mode === 'garbage') process.stdout.write('this is not json\n{"half": \n');
  if (!message.method) {
    // An answer to one of our requests.
    const expected =
      message.id === 'srv-1' ? JSON.stringify(message.result) === '{}' : message.error?.code === -32601;
    if (expected) clientAnswers += 1;
    else process.stderr.write(`unexpected answer ${JSON.stringify(message)}\n`);
    if (pendingInitialize && clientAnswers === 2) {
      answerInitialize(pendingInitialize);
      pendingInitialize = null;
    }
    return;
  }
  switch (message.method) {
    case 'initialize':
      if (mode === 'chatty') {
        send({ jsonrpc: '2.0', method: 'notifications/message', params: { level: 'info', data: 'hello' } });
        send({ jsonrpc: '2.0', id: 'srv-1', method: 'ping' });
        send({ jsonrpc: '2.0', id: 'srv-2', method: 'sampling/createMessage', params: {} });
        pendingInitialize = message;
      } else {
        answerInitialize(message);
      }
      break;
    case 'tools/list':
      if (mode === 'no-tools') send({ jsonrpc: '2.0', id: message.id, result: { tools: [] } });
      else send({ jsonrpc: '2.0', id: message.id, result: pages[message.params?.cursor] });
      break;
    case 'tools/call': {
      if (mode === 'exit-on-call') process.exit(3);
      const { name, arguments: args } = message.params;
      const answer = () =>
        send({ jsonrpc: '2.0', id: message.id, result: { content: [{ type: 'text', text: `${name} ${JSON.stringify(args ?? null)}` }] } });
      if (name === 'fails') send({ jsonrpc: '2.0', id: message.id, error: { code: -32000, message: 'it broke' } });
      else if (name === 'delayed') setTimeout(answer, args?.ms ?? 0);
      else answer();
      break;
    }
    default:
      if (message.id !== undefined) send({ jsonrpc: '2.0', id: message.id, error: { code: -32601, message: 'Method not found' } });
  }
});
