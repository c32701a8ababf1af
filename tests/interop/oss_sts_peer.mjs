// Sends one AssumeRole request with ali-oss's STS client to the endpoint given on the
// command line (a loopback recording server), so a test can check our RPC signature
// against the one ali-oss computed. Arguments: endpoint, key id, secret, role ARN.
import OSS from "ali-oss";

const [endpoint, accessKeyId, accessKeySecret, role] = process.argv.slice(2);
const sts = new OSS.STS({ accessKeyId, accessKeySecret, endpoint });
try {
  await sts.assumeRole(role, null, 3600, "peer-session");
  console.log("ok");
} catch (e) {
  console.log("failed " + e.message);
}
