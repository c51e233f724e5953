// Independent multiplexer peer for the interoperability tests.
//
//   node yamux_peer.mjs server <port>                  answers: echoes every stream it is given,
//                                                      then half-closes it after the remote did
//   node yamux_peer.mjs client <port> <streams> <bytes>
//                                                      opens <streams> streams at once, sends
//                                                      <bytes> on each, half-closes, checks the
//                                                      echo, pings, prints "ok" and exits 0
//
// It connects to 127.0.0.1:<port> (the test listens) and plays the multiplexer role named by the
// first argument. Any failure exits with status 1 and a message on standard error.
import net from 'node:net'

// The library declares Node >= 22 for this one helper; Node 20 runs it once it exists.
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function withResolvers () {
    let resolve, reject
    const promise = new Promise((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}

const { yamux } = await import('@chainsafe/libp2p-yamux')
const { AbstractMultiaddrConnection } = await import('@libp2p/utils')
const { logger } = await import('@libp2p/logger')
const { multiaddr } = await import('@multiformats/multiaddr')

function fail (message) {
  process.stderr.write(`yamux_peer: ${message}\n`)
  process.exit(1)
}

// Wraps a TCP socket as the message stream the multiplexer runs over.
class SocketConnection extends AbstractMultiaddrConnection {
  constructor (socket, direction) {
    super({
      remoteAddr: multiaddr(`/ip4/127.0.0.1/tcp/${socket.remotePort}`),
      direction,
      log: logger('interop:conn')
    })
    this.socket = socket
    socket.on('data', (buf) => this.onData(buf))
    socket.on('end', () => this.onRemoteCloseWrite())
    socket.on('close', () => this.onTransportClosed())
    socket.on('error', (err) => this.abort(err))
  }

  sendData (data) {
    // The socket buffers what the kernel does not take yet.
    this.socket.write(data.subarray())
    return { sentBytes: data.byteLength, canSendMore: true }
  }

  sendReset () { this.socket.resetAndDestroy() }
  sendPause () { this.socket.pause() }
  sendResume () { this.socket.resume() }
  async sendClose () { this.socket.end() }
}

function patternByte (stream, i) {
  return (i * 31 + stream * 7 + (i >> 11)) & 0xff
}

function pattern (stream, from, length) {
  const out = new Uint8Array(length)
  for (let i = 0; i < length; i++) out[i] = patternByte(stream, from + i)
  return out
}

async function sendAll (stream, chunks) {
  for (const chunk of chunks) {
    if (!stream.send(chunk)) await stream.onDrain()
  }
}

async function runServer (conn) {
  const muxer = yamux({ enableKeepAlive: false })().createStreamMuxer(conn)
  muxer.addEventListener('stream', (evt) => {
    const stream = evt.detail
    ;(async () => {
      for await (const chunk of stream) {
        const bytes = chunk.subarray()
        if (!stream.send(bytes)) await stream.onDrain()
      }
      await stream.close()
    })().catch((err) => fail(`echo: ${err.message}`))
  })
  await new Promise((resolve) => conn.socket.on('close', resolve))
  process.stdout.write('server done\n')
}

async function runClient (conn, streams, bytes) {
  const muxer = yamux({ enableKeepAlive: false })().createStreamMuxer(conn)
  const chunk = 65536
  const one = async (k) => {
    const stream = await muxer.createStream()
    const writer = (async () => {
      for (let off = 0; off < bytes; off += chunk) {
        await sendAll(stream, [pattern(k, off, Math.min(chunk, bytes - off))])
      }
      await stream.close()
    })()
    let got = 0
    for await (const part of stream) {
      const buf = part.subarray()
      for (let i = 0; i < buf.length; i++) {
        if (buf[i] !== patternByte(k, got + i)) throw new Error(`stream ${k}: wrong byte at ${got + i}`)
      }
      got += buf.length
    }
    await writer
    if (got !== bytes) throw new Error(`stream ${k}: echoed ${got} of ${bytes} bytes`)
  }
  const all = []
  for (let k = 0; k < streams; k++) all.push(one(k))
  const rtt = await muxer.ping()
  if (!(rtt >= 0)) throw new Error(`ping gave ${rtt}`)
  await Promise.all(all)
  await muxer.close()
  conn.socket.end()
  process.stdout.write('ok\n')
}

const [role, portText, streamsText, bytesText] = process.argv.slice(2)
const port = Number(portText)
if (!['client', 'server'].includes(role) || !(port > 0)) fail('usage: yamux_peer.mjs client|server <port> [streams bytes]')

const socket = net.connect({ host: '127.0.0.1', port })
socket.setNoDelay(true)
socket.on('error', (err) => fail(`socket: ${err.message}`))
await new Promise((resolve) => socket.once('connect', resolve))
const conn = new SocketConnection(socket, role === 'client' ? 'outbound' : 'inbound')
try {
  if (role === 'server') {
    await runServer(conn)
  } else {
    await runClient(conn, Number(streamsText), Number(bytesText))
  }
  process.exit(0)
} catch (err) {
  fail(err.stack ?? String(err))
}
