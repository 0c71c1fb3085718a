// A perception worker that answers one request with a scripted reply, for
// the driver's frame checks: node perception_frames.mjs <case> <limit>.
// It reads one framed request from stdin, takes its request_id, writes the
// case's bytes to stdout and exits.

const [caseName, limitText] = process.argv.slice(2);
const limit = Number(limitText);

function frame(length, body) {
  const header = Buffer.alloc(4);
  header.writeUInt32BE(length);
  return Buffer.concat([header, Buffer.from(body)]);
}
const framed = (body) => frame(Buffer.byteLength(body), body);

// An "ok" reply for `id` padded with spaces inside the object to `size` bytes.
function sized(id, size) {
  const head = `{"protocol":"quv-perception/1","request_id":${JSON.stringify(id)},"status":"ok","result":{"ready":true,"protocol":"quv-perception/1"}`;
  return head + " ".repeat(size - head.length - 1) + "}";
}

const cases = {
  length_zero: () => frame(0, ""),
  length_limit: (id) => framed(sized(id, limit)),
  length_over_limit: (id) => framed(sized(id, limit + 1)),
  eof_in_header: () => Buffer.from([0, 0]),
  eof_in_body: (id) => frame(200, sized(id, 200)).subarray(0, 50),
  trailing_line_feed: (id) => framed(sized(id, 200) + "\n"),
  trailing_x: (id) => framed(sized(id, 200) + "x"),
  status_upper: (id) =>
    framed(`{"protocol":"quv-perception/1","request_id":${JSON.stringify(id)},"status":"OK","result":{}}`),
  status_twice: (id) =>
    framed(`{"protocol":"quv-perception/1","request_id":${JSON.stringify(id)},"status":"ok","status":"ok","result":{}}`),
  wrong_protocol_and_id: () =>
    framed(`{"protocol":"quv-perception/2","request_id":"health-other","status":"ok","result":{}}`),
  ready_as_text: (id) =>
    framed(`{"protocol":"quv-perception/1","request_id":${JSON.stringify(id)},"status":"ok","result":{"ready":"true","protocol":"quv-perception/1"}}`),
  empty_health: (id) =>
    framed(`{"protocol":"quv-perception/1","request_id":${JSON.stringify(id)},"status":"ok","result":{}}`),
  // Request ids are the method, a hyphen and a fresh lower-case UUID: any
  // other form is answered with an id that cannot match.
  id_form: (id) =>
    framed(`{"protocol":"quv-perception/1","request_id":${JSON.stringify(
      /^health-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(id) ? id : "malformed",
    )},"status":"ok","result":{"ready":true,"protocol":"quv-perception/1"}}`),
};

let input = Buffer.alloc(0);
process.stdin.on("data", (chunk) => {
  input = Buffer.concat([input, chunk]);
  if (input.length < 4 || input.length < 4 + input.readUInt32BE(0)) return;
  const request = JSON.parse(input.subarray(4, 4 + input.readUInt32BE(0)).toString());
  process.stdout.write(cases[caseName](request.request_id), () => process.exit(0));
});
