// Signs the requests given on stdin (one JSON per line) with @smithy/signature-v4 and
// prints one line per request: the signature.
import { SignatureV4 } from "@smithy/signature-v4";
import { Hash } from "@smithy/hash-node";
import { createInterface } from "node:readline";

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  const r = JSON.parse(line);
  const signer = new SignatureV4({
    service: r.service,
    region: r.region,
    credentials: { accessKeyId: r.key_id, secretAccessKey: r.secret, sessionToken: r.token || undefined },
    sha256: Hash.bind(null, "sha256"),
    uriEscapePath: r.service !== "s3",
    applyChecksum: false,
  });
  const headers = { host: r.host, ...r.headers };
  const signed = await signer.sign(
    { method: r.method, protocol: "https:", hostname: r.host, path: r.path, query: r.query, headers, body: r.body },
    { signingDate: new Date(r.time * 1000) });
  const auth = signed.headers["authorization"];
  console.log(auth.substring(auth.indexOf("Signature=") + 10));
}
