// Preloaded into HTTP test peers (node --require): whatever port and address a peer asks for,
// it listens on an ephemeral loopback port, and announces it on stderr as "OVRA_PEER_PORT=<n>"
// so tests running side by side never collide and nothing is reachable from outside. With
// OVRA_PEER_KEEP_PORT=1 the requested port is kept (for peers whose URLs name their ports; the
// test picks free ones) and only the address is forced.
const net = require('net');
const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  const callback = typeof args[args.length - 1] === 'function' ? args.pop() : undefined;
  this.once('listening', () => {
    process.stderr.write(`OVRA_PEER_PORT=${this.address().port}\n`);
  });
  const keep = process.env.OVRA_PEER_KEEP_PORT === '1' && /^\d+$/.test(String(args[0]));
  return listen.call(this, keep ? Number(args[0]) : 0, '127.0.0.1', callback);
};
