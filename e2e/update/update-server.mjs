// A small HTTPS update server for tests, on 127.0.0.1 only.
//
//   node e2e/update/update-server.mjs --root DIR --cert server.pem --key server.key [--port N]
//
// GET /releases/...      answers ROOT/manifest.json (200) when it exists, else 204
// GET /packages/NAME     answers ROOT/packages/NAME; with ?chunked=1 no length is announced
// Every request is appended to ROOT/requests.log as one line "METHOD PATH".
// Prints {"port": N} on standard output once it listens.
import fs from "node:fs";
import https from "node:https";
import path from "node:path";

const options = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
if (!options.root || !options.cert || !options.key) {
  console.error("Uso: update-server.mjs --root DIR --cert PEM --key PEM [--port N]");
  process.exit(2);
}
const root = path.resolve(options.root);

const server = https.createServer(
  { cert: fs.readFileSync(options.cert), key: fs.readFileSync(options.key) },
  (req, res) => {
    const url = new URL(req.url ?? "/", "https://127.0.0.1");
    fs.appendFileSync(path.join(root, "requests.log"), `${req.method} ${url.pathname}${url.search}\n`);
    if (url.pathname.startsWith("/releases/")) {
      const manifest = path.join(root, "manifest.json");
      if (!fs.existsSync(manifest)) {
        res.writeHead(204).end();
        return;
      }
      const body = fs.readFileSync(manifest);
      res.writeHead(200, { "Content-Type": "application/json", "Content-Length": body.length }).end(body);
      return;
    }
    if (url.pathname.startsWith("/packages/")) {
      const file = path.join(root, "packages", path.basename(url.pathname));
      if (!fs.existsSync(file)) {
        res.writeHead(404).end();
        return;
      }
      const body = fs.readFileSync(file);
      if (url.searchParams.has("chunked")) {
        res.writeHead(200, { "Content-Type": "application/octet-stream" });
        const half = Math.floor(body.length / 2);
        res.write(body.subarray(0, half));
        setTimeout(() => res.end(body.subarray(half)), 20);
        return;
      }
      res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": body.length }).end(body);
      return;
    }
    res.writeHead(404).end();
  },
);

server.listen(Number(options.port ?? 0), "127.0.0.1", () => {
  process.stdout.write(`${JSON.stringify({ port: server.address().port })}\n`);
});
process.on("SIGTERM", () => server.close(() => process.exit(0)));
