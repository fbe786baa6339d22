// A scripted streamable-HTTP MCP server that misbehaves on request, for what no real server does.
// Start with --require listen_loopback.cjs; the port is announced on stderr. One mode a run:
//   hold          answers every request in an event stream at once and never ends the stream
//   revoke        takes "Authorization: Bearer good" until its first tools/call has been
//                 answered, then refuses every request with 401; it names itself an OAuth
//                 resource of its own authorization server (metadata only: nothing is issued)
//   flood-event   answers tools/call with an event whose data never ends
//   huge-json     answers tools/call {bytes} with a JSON body of about that many bytes
//   bad-utf8      answers tools/call with a JSON body that is not valid UTF-8
//   ping-flood N  puts N "ping" requests of its own (default 2000) in the event stream of its
//                 tools/list answer, before the answer, and never answers the client's POSTs of
//                 answers to them: each is held until the client hangs up. GET /test/held tells
//                 {held, received, most}; with ?at-most=K it waits (up to 30 s) until at most K are held,
//                 with ?at-least=K until at least K are.
//   hold-list     answers initialize, and holds the event stream of every tools/list open after
//                 a priming event, without the answer; GET /test/held counts the held listings.
//   empty-events KIND MIB
//                 answers tools/list with MIB MiB (default 40) of events without data before the
//                 answer, in one stream; KIND is "data" (a data field alone), "named" (with an
//                 event field) or "id" (with an id field).
// The tools are "echo" (answers its message) and the mode's own.
import http from 'node:http';

const mode = process.argv[2] ?? 'hold';
const pings = Number(process.argv[3] ?? 2000);
let revoked = false;
const answers = { held: 0, received: 0, most: 0 };
const heldWaiters = [];

function heldReport(res) {
  res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(answers));
}

function heldEnough(waiter) {
  return waiter.atMost !== null ? answers.held <= waiter.atMost : answers.held >= waiter.atLeast;
}

function answersChanged() {
  for (const waiter of heldWaiters.splice(0)) {
    if (heldEnough(waiter)) {
      clearTimeout(waiter.timer);
      heldReport(waiter.res);
    } else {
      heldWaiters.push(waiter);
    }
  }
}
const tools = [{ name: 'echo', description: 'echoes', inputSchema: { type: 'object', properties: {} } }];

function answerFor(request) {
  switch (request.method) {
    case 'initialize':
      return { protocolVersion: request.params.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: 'hostile-http', version: '1.0.0' } };
    case 'tools/list':
      return { tools };
    case 'tools/call':
      return { content: [{ type: 'text', text: `echo ${request.params.arguments?.message ?? ''}` }] };
    default:
      return null;
  }
}

// Counts a request held until the client hangs up.
function hold(res) {
  answers.held += 1;
  answers.received += 1;
  answers.most = Math.max(answers.most, answers.held);
  answersChanged();
  res.on('close', () => {
    answers.held -= 1;
    answersChanged();
  });
}

const emptyEvents = { data: 'data:\n\n', named: 'event: x\ndata:\n\n', id: 'id: 7\ndata:\n\n' };

// Writes `mib` MiB of `event` over and over, as fast as the client reads, then `last`.
function repeatEvents(res, event, mib, last) {
  const block = Buffer.from(event.repeat(Math.ceil((1 << 20) / event.length)));
  let left = Math.ceil((mib << 20) / block.length);
  const more = () => {
    while (left > 0) {
      left -= 1;
      if (!res.write(block)) return res.once('drain', more);
    }
    res.end(last);
  };
  res.on('close', () => res.removeAllListeners('drain'));
  more();
}

function pour(res, prefix) {
  const chunk = Buffer.alloc(1 << 20, 'x');
  res.write(prefix);
  const more = () => {
    while (res.write(chunk)) {}
    res.once('drain', more);
  };
  more();
  res.on('close', () => res.removeAllListeners('drain'));
}

http
  .createServer((req, res) => {
    const origin = `http://${req.headers.host}`;
    const json = (value) => res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(value));
    if (req.url.startsWith('/.well-known/oauth-protected-resource'))
      return json({ resource: `${origin}/mcp`, authorization_servers: [origin] });
    if (req.url.startsWith('/.well-known/oauth-authorization-server'))
      return json({ issuer: origin, authorization_endpoint: `${origin}/authorize`, token_endpoint: `${origin}/token`, response_types_supported: ['code'], code_challenge_methods_supported: ['S256'] });
    if (req.url.startsWith('/test/held')) {
      const query = new URL(req.url, origin).searchParams;
      const atMost = query.get('at-most');
      const atLeast = query.get('at-least');
      const waiter = { res, atMost: atMost === null ? null : Number(atMost), atLeast: Number(atLeast ?? 0) };
      if ((atMost === null && atLeast === null) || heldEnough(waiter)) return heldReport(res);
      waiter.timer = setTimeout(() => {
        heldWaiters.splice(heldWaiters.indexOf(waiter), 1);
        heldReport(res);
      }, 30000);
      return heldWaiters.push(waiter);
    }
    if (req.method === 'DELETE') return res.writeHead(200).end();
    if (req.method !== 'POST') return res.writeHead(405).end();
    if (mode === 'revoke' && (revoked || req.headers.authorization !== 'Bearer good'))
      return res.writeHead(401, { 'WWW-Authenticate': 'Bearer error="invalid_token"' }).end();
    const body = [];
    req.on('data', (piece) => body.push(piece));
    req.on('end', () => {
      const request = JSON.parse(Buffer.concat(body).toString());
      if (request.id === undefined) return res.writeHead(202).end();
      const headers = { 'Mcp-Session-Id': 'hostile-session' };
      if (mode === 'ping-flood' && request.method === undefined) {
        // The client's answer to one of our pings: taken, never answered.
        return hold(res);
      }
      if (mode === 'hold-list' && request.method === 'tools/list') {
        res.writeHead(200, { ...headers, 'Content-Type': 'text/event-stream' });
        res.write('id: 1\ndata: \n\n');
        return hold(res);
      }
      if (mode === 'empty-events' && request.method === 'tools/list') {
        const event = emptyEvents[process.argv[3] ?? 'data'];
        const mib = Number(process.argv[4] ?? 40);
        res.writeHead(200, { ...headers, 'Content-Type': 'text/event-stream' });
        const answer = { jsonrpc: '2.0', id: request.id, result: { tools } };
        return repeatEvents(res, event, mib, `event: message\ndata: ${JSON.stringify(answer)}\n\n`);
      }
      if (mode === 'ping-flood' && request.method === 'tools/list') {
        res.writeHead(200, { ...headers, 'Content-Type': 'text/event-stream' });
        for (let i = 0; i < pings; i++)
          res.write(`event: message\ndata: ${JSON.stringify({ jsonrpc: '2.0', id: `ping-${i}`, method: 'ping' })}\n\n`);
        return res.end(`event: message\ndata: ${JSON.stringify({ jsonrpc: '2.0', id: request.id, result: { tools } })}\n\n`);
      }
      if (request.method === 'tools/call') {
        if (mode === 'flood-event') {
          res.writeHead(200, { ...headers, 'Content-Type': 'text/event-stream' });
          return pour(res, 'event: message\ndata: ');
        }
        if (mode === 'huge-json') {
          const text = 'y'.repeat(request.params.arguments?.bytes ?? 0);
          res.writeHead(200, { ...headers, 'Content-Type': 'application/json' });
          return res.end(JSON.stringify({ jsonrpc: '2.0', id: request.id, result: { content: [{ type: 'text', text }] } }));
        }
        if (mode === 'bad-utf8') {
          const [head, tail] = JSON.stringify({ jsonrpc: '2.0', id: request.id, result: { content: [{ type: 'text', text: '@@' }] } }).split('@@');
          res.writeHead(200, { ...headers, 'Content-Type': 'application/json' });
          return res.end(Buffer.concat([Buffer.from(head), Buffer.from([0xff, 0xfe]), Buffer.from(tail)]));
        }
      }
      const result = answerFor(request);
      const message = result
        ? { jsonrpc: '2.0', id: request.id, result }
        : { jsonrpc: '2.0', id: request.id, error: { code: -32601, message: 'Method not found' } };
      if (mode === 'revoke' && request.method === 'tools/call') revoked = true;
      if (mode === 'hold') {
        res.writeHead(200, { ...headers, 'Content-Type': 'text/event-stream' });
        // The answer at once, then nothing: the stream stays open until the client leaves.
        return res.write(`event: message\ndata: ${JSON.stringify(message)}\n\n`);
      }
      res.writeHead(200, { ...headers, 'Content-Type': 'application/json' });
      res.end(JSON.stringify(message));
    });
  })
  .listen(0);
