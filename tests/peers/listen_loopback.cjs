// Preloaded into HTTP test peers (node --require): whatever port and address a peer asks for,
// it listens on an ephemeral loopback port, and announces it on stderr as "OVRA_PEER_PORT=<n>"
// so tests running side by side never collide and nothing is reachable from outside.
const net = require('net');
const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  const callback = typeof args[args.length - 1] === 'function' ? args.pop() : undefined;
  this.once('listening', () => {
    process.stderr.write(`OVRA_PEER_PORT=${this.address().port}\n`);
  });
  return listen.call(this, 0, '127.0.0.1', callback);
};
