// The OCR models' graphs made cheaper to run before ONNX Runtime loads them,
// computing the same function.
//
// The detection and recognition models were converted from another framework
// layer by layer: after each convolution a scale and a shift (two passes over
// the whole feature map), a hard-swish written as four operations (add 3,
// clip to [0, 6], multiply, divide by 6), then another scale and shift before
// the next convolution. On one core these element-wise passes cost more than
// the convolutions themselves. Rewritten here:
//   - a scale and shift right after a convolution folds into its weights and bias;
//   - the four-operation hard-swish becomes x * HardSigmoid(x), two operations;
//   - a scale and shift right before a convolution folds into its weights and
//     bias (the shift stays a separate addition where the convolution pads its
//     input with zeros, which the shift would have moved).
//
// The model file is a protocol-buffer message (onnx.proto); only the fields
// the rewrite needs are read, everything else is copied through byte for byte.

// ---- protocol buffers ----

function readVarint(buf, pos) {
  let value = 0;
  let mul = 1;
  for (;;) {
    const b = buf[pos++];
    value += (b & 0x7f) * mul;
    if (!(b & 0x80)) return [value, pos];
    mul *= 128;
  }
}

// The fields of one message: {no, wire, value (Uint8Array for length-delimited,
// the number for a varint), raw (the field's bytes, key included)}.
export function fields(buf) {
  const out = [];
  let pos = 0;
  while (pos < buf.length) {
    const start = pos;
    let key;
    [key, pos] = readVarint(buf, pos);
    const no = Math.floor(key / 8);
    const wire = key & 7;
    let value;
    if (wire === 0) {
      // Integers beyond 2^53 (negative int64s) are only copied, never read.
      [value, pos] = readVarint(buf, pos);
    } else if (wire === 1) {
      value = buf.subarray(pos, pos + 8);
      pos += 8;
    } else if (wire === 2) {
      let n;
      [n, pos] = readVarint(buf, pos);
      value = buf.subarray(pos, pos + n);
      pos += n;
    } else if (wire === 5) {
      value = buf.subarray(pos, pos + 4);
      pos += 4;
    } else {
      throw new Error('unsupported protocol-buffer wire type ' + wire);
    }
    if (pos > buf.length) throw new Error('truncated protocol-buffer message');
    out.push({ no, wire, value, raw: buf.subarray(start, pos) });
  }
  return out;
}

export function varint(n) {
  const out = [];
  while (n >= 128) {
    out.push((n % 128) | 0x80);
    n = Math.floor(n / 128);
  }
  out.push(n);
  return Buffer.from(out);
}

const asBuffer = (p) => (Buffer.isBuffer(p) ? p : Buffer.from(p.buffer, p.byteOffset, p.length));

// One buffer of the parts, in a memory of its own (copied with Buffer's copy:
// a typed array's set() copies views of a file's bytes far more slowly).
export function join(parts) {
  let n = 0;
  for (const p of parts) n += p.length;
  const out = Buffer.from(new ArrayBuffer(n));
  let at = 0;
  for (const p of parts) at += asBuffer(p).copy(out, at);
  return out;
}

export const bytesField = (no, bytes) => join([varint(no * 8 + 2), varint(bytes.length), bytes]);
export const stringField = (no, s) => bytesField(no, Buffer.from(s, 'utf8'));
export const varintField = (no, n) => join([varint(no * 8), varint(n)]);
function floatField(no, f) {
  const b = Buffer.alloc(4);
  b.writeFloatLE(f);
  return join([varint(no * 8 + 5), b]);
}

export const text = (bytes) => Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length).toString('utf8');

// ---- graph ----

// NodeProto: input 1, output 2, name 3, op_type 4, attribute 5, domain 7.
// AttributeProto: name 1, f 2, i 3, t 5, type 20. TensorProto: dims 1,
// data_type 2, float_data 4, name 8, raw_data 9.
const FLOAT = 1;
const ATTR_FLOAT = 1;
const ATTR_INT = 2;
const ATTR_TENSOR = 4;

function parseNode(raw) {
  const f = fields(raw);
  const node = { inputs: [], outputs: [], op: '', domain: '', attrs: new Map(), rest: [], raw };
  for (const x of f) {
    if (x.no === 1) node.inputs.push(text(x.value));
    else if (x.no === 2) node.outputs.push(text(x.value));
    else if (x.no === 4) node.op = text(x.value);
    else if (x.no === 7) node.domain = text(x.value);
    else {
      if (x.no === 5) {
        const a = fields(x.value);
        const name = a.find((y) => y.no === 1);
        if (name) node.attrs.set(text(name.value), a);
      }
      node.rest.push(x.raw);
    }
  }
  return node;
}

function encodeNode(node) {
  if (node.raw) return node.raw;
  return join([
    ...node.inputs.map((s) => stringField(1, s)),
    ...node.outputs.map((s) => stringField(2, s)),
    stringField(4, node.op),
    ...(node.domain ? [stringField(7, node.domain)] : []),
    ...node.rest,
  ]);
}

// {dims, data: Float32Array} of a float tensor, or null.
function readTensor(bytes) {
  const dims = [];
  let type = 0;
  let raw = null;
  const floats = [];
  for (const x of fields(bytes)) {
    if (x.no === 1 && x.wire === 0) dims.push(x.value);
    else if (x.no === 1 && x.wire === 2) {
      for (let p = 0; p < x.value.length; ) {
        let d;
        [d, p] = readVarint(x.value, p);
        dims.push(d);
      }
    } else if (x.no === 2) type = x.value;
    else if (x.no === 9) raw = x.value;
    else if (x.no === 4 && x.wire === 2) floats.push(x.value);
    else if (x.no === 4 && x.wire === 5) floats.push(x.value);
  }
  if (type !== FLOAT) return null;
  const copy = (parts) => new Float32Array(join(parts).buffer);
  const data = raw ? copy([raw]) : copy(floats);
  const count = dims.reduce((a, b) => a * b, 1);
  return data.length === count ? { dims, data } : null;
}

// A Constant node holding `data` (a typed array of the tensor type `type`).
export function constantNode(name, dims, data, type = FLOAT) {
  const tensor = join([
    ...dims.map((d) => varintField(1, d)),
    varintField(2, type),
    stringField(8, name),
    bytesField(9, Buffer.from(data.buffer, data.byteOffset, data.byteLength)),
  ]);
  const attr = join([stringField(1, 'value'), bytesField(5, tensor), varintField(20, ATTR_TENSOR)]);
  return { inputs: [], outputs: [name], op: 'Constant', domain: '', attrs: new Map(), rest: [bytesField(5, attr)], raw: null };
}

function floatAttr(name, f) {
  return bytesField(5, join([stringField(1, name), floatField(2, f), varintField(20, ATTR_FLOAT)]));
}

export function intAttr(name, n) {
  return bytesField(5, join([stringField(1, name), varintField(3, n), varintField(20, ATTR_INT)]));
}

function attrFloat(node, name) {
  const a = node.attrs.get(name);
  const f = a?.find((y) => y.no === 2);
  return f ? Buffer.from(f.value).readFloatLE(0) : undefined;
}

function attrInts(node, name) {
  const a = node.attrs.get(name);
  if (!a) return [];
  const out = [];
  for (const y of a) {
    if (y.no === 8 && y.wire === 0) out.push(y.value);
    else if (y.no === 8 && y.wire === 2) {
      for (let p = 0; p < y.value.length; ) {
        let v;
        [v, p] = readVarint(y.value, p);
        out.push(v);
      }
    }
  }
  return out;
}

export function attrInt(node, name) {
  const i = node.attrs.get(name)?.find((y) => y.no === 3);
  return i ? i.value : undefined;
}

function attrString(node, name) {
  const s = node.attrs.get(name)?.find((y) => y.no === 4);
  return s ? text(s.value) : '';
}

class Graph {
  constructor(nodes, keep) {
    this.nodes = nodes;
    // Tensors read from outside the node list (the graph's outputs).
    this.keep = keep;
    // Constant values by name, read when first asked for.
    this.constBytes = new Map();
    this.consts = new Map();
    for (const n of nodes) {
      if (n.op !== 'Constant' || n.outputs.length !== 1) continue;
      const a = n.attrs.get('value')?.find((y) => y.no === 5);
      if (a) this.constBytes.set(n.outputs[0], a.value);
    }
    this.count();
    this.serial = 0;
  }
  count() {
    this.uses = new Map();
    this.producer = new Map();
    for (const n of this.nodes) {
      if (n.dead) continue;
      for (const i of n.inputs) this.uses.set(i, (this.uses.get(i) ?? 0) + 1);
      for (const o of n.outputs) this.producer.set(o, n);
    }
  }
  usedOnce(name) {
    return this.uses.get(name) === 1 && !this.keep.has(name);
  }
  // The one node that reads `name`, when exactly one does.
  consumer(name) {
    if (!this.usedOnce(name)) return null;
    return this.nodes.find((n) => !n.dead && n.inputs.includes(name)) ?? null;
  }
  constant(name) {
    if (!this.consts.has(name)) {
      const bytes = this.constBytes.get(name);
      this.consts.set(name, bytes ? readTensor(bytes) : null);
    }
    return this.consts.get(name);
  }
  // The scalar value of a constant input, or undefined.
  scalar(name) {
    const t = this.constant(name);
    return t && t.data.length === 1 ? t.data[0] : undefined;
  }
  // For a two-input node with one scalar constant input: [other input, scalar].
  withScalar(node) {
    if (node.inputs.length !== 2) return null;
    const [a, b] = node.inputs;
    if (this.scalar(b) !== undefined && this.scalar(a) === undefined) return [a, this.scalar(b)];
    if (this.scalar(a) !== undefined && this.scalar(b) === undefined) return [b, this.scalar(a)];
    return null;
  }
  // The convolution's weights and bias as new constants (bias zero when it had none).
  convParams(conv) {
    const w = this.constant(conv.inputs[1]);
    if (!w || w.dims.length !== 4) return null;
    const b = conv.inputs[2] ? this.constant(conv.inputs[2]) : { dims: [w.dims[0]], data: new Float32Array(w.dims[0]) };
    if (!b || b.data.length !== w.dims[0]) return null;
    return { w: { dims: w.dims, data: Float32Array.from(w.data) }, b: { dims: [w.dims[0]], data: Float32Array.from(b.data) } };
  }
  setConvParams(conv, p) {
    const tag = '_folded' + this.serial++;
    const wName = conv.inputs[1] + tag;
    const bName = (conv.inputs[2] || conv.outputs[0] + '_bias') + tag;
    const wNode = constantNode(wName, p.w.dims, p.w.data);
    const bNode = constantNode(bName, p.b.dims, p.b.data);
    this.consts.set(wName, p.w);
    this.consts.set(bName, p.b);
    this.nodes.splice(this.nodes.indexOf(conv), 0, wNode, bNode);
    conv.inputs = [conv.inputs[0], wName, bName];
    conv.raw = null;
  }
}

// Conv -> Mul(scalar) -> Add(scalar): the scale and shift in the convolution.
function foldAfterConv(g) {
  let changed = 0;
  for (const conv of g.nodes) {
    if (conv.dead || conv.op !== 'Conv' || conv.outputs.length !== 1) continue;
    const mul = g.consumer(conv.outputs[0]);
    if (!mul || mul.op !== 'Mul') continue;
    const m = g.withScalar(mul);
    if (!m) continue;
    const add = g.consumer(mul.outputs[0]);
    const a = add && add.op === 'Add' ? g.withScalar(add) : null;
    const p = g.convParams(conv);
    if (!p) continue;
    const [scale, shift] = [m[1], a ? a[1] : 0];
    for (let i = 0; i < p.w.data.length; i++) p.w.data[i] *= scale;
    for (let i = 0; i < p.b.data.length; i++) p.b.data[i] = p.b.data[i] * scale + shift;
    g.setConvParams(conv, p);
    const last = a ? add : mul;
    conv.outputs = [last.outputs[0]];
    mul.dead = true;
    if (a) add.dead = true;
    g.count();
    changed++;
  }
  return changed;
}

// Add(x, 3) -> Clip(0, 6) -> Mul(x, ·) -> Div(6): x * HardSigmoid(x).
function hardSwish(g) {
  let changed = 0;
  for (const add of g.nodes) {
    if (add.dead || add.op !== 'Add') continue;
    const a = g.withScalar(add);
    if (!a || a[1] !== 3) continue;
    const x = a[0];
    const clip = g.consumer(add.outputs[0]);
    if (!clip || clip.op !== 'Clip' || clip.inputs[0] !== add.outputs[0]) continue;
    const lo = clip.inputs.length > 1 ? g.scalar(clip.inputs[1]) : attrFloat(clip, 'min');
    const hi = clip.inputs.length > 2 ? g.scalar(clip.inputs[2]) : attrFloat(clip, 'max');
    if (lo !== 0 || hi !== 6) continue;
    const mul = g.consumer(clip.outputs[0]);
    if (!mul || mul.op !== 'Mul' || mul.inputs.length !== 2 || !mul.inputs.includes(x)) continue;
    const div = g.consumer(mul.outputs[0]);
    if (!div || div.op !== 'Div' || div.inputs[0] !== mul.outputs[0] || g.scalar(div.inputs[1]) !== 6) continue;
    const gate = clip.outputs[0];
    add.op = 'HardSigmoid';
    add.inputs = [x];
    add.outputs = [gate];
    add.rest = [floatAttr('alpha', 1 / 6), floatAttr('beta', 0.5)];
    add.attrs = new Map();
    add.raw = null;
    mul.inputs = [x, gate];
    mul.outputs = [div.outputs[0]];
    mul.raw = null;
    clip.dead = true;
    div.dead = true;
    g.count();
    changed++;
  }
  return changed;
}

// Mul(scalar) [-> Add(scalar)] -> Conv: the scale (and, without zero padding,
// the shift) in the convolution that reads them.
function foldBeforeConv(g) {
  let changed = 0;
  for (const mul of g.nodes) {
    if (mul.dead || mul.op !== 'Mul') continue;
    const m = g.withScalar(mul);
    if (!m || m[1] === 0) continue;
    let next = g.consumer(mul.outputs[0]);
    const add = next && next.op === 'Add' && g.withScalar(next) ? next : null;
    if (add) next = g.consumer(add.outputs[0]);
    if (!next || next.op !== 'Conv' || next.inputs[0] !== (add ?? mul).outputs[0]) continue;
    const conv = next;
    const p = g.convParams(conv);
    if (!p) continue;
    const [scale, shift] = [m[1], add ? g.withScalar(add)[1] : 0];
    const pads = attrInts(conv, 'pads');
    const autoPad = attrString(conv, 'auto_pad');
    const padded = pads.some((v) => v !== 0) || (autoPad !== '' && autoPad !== 'NOTSET' && autoPad !== 'VALID');
    const [outs, perOut] = [p.w.dims[0], p.w.data.length / p.w.dims[0]];
    if (shift !== 0 && !padded) {
      for (let o = 0; o < outs; o++) {
        let sum = 0;
        for (let k = 0; k < perOut; k++) sum += p.w.data[o * perOut + k];
        p.b.data[o] += shift * sum;
      }
    }
    for (let i = 0; i < p.w.data.length; i++) p.w.data[i] *= scale;
    g.setConvParams(conv, p);
    if (shift !== 0 && padded) {
      // scale * x + shift = scale * (x + shift / scale): the addition stays,
      // scaled, as a per-channel 1 x 1 convolution of weight 1, which the
      // runtime keeps in its blocked layout where a plain addition would
      // convert the whole feature map out of it and back.
      const channels = p.w.dims[1] * (attrInt(conv, 'group') ?? 1);
      const tag = '_shift' + g.serial++;
      const wNode = constantNode(conv.inputs[0] + tag + '_w', [channels, 1, 1, 1], new Float32Array(channels).fill(1));
      const bNode = constantNode(conv.inputs[0] + tag + '_b', [channels], new Float32Array(channels).fill(shift / scale));
      g.nodes.splice(g.nodes.indexOf(add), 0, wNode, bNode);
      add.op = 'Conv';
      add.inputs = [m[0], wNode.outputs[0], bNode.outputs[0]];
      add.rest = [intAttr('group', channels)];
      add.attrs = new Map();
      add.raw = null;
      mul.dead = true;
    } else {
      conv.inputs[0] = m[0];
      conv.raw = null;
      mul.dead = true;
      if (add) add.dead = true;
    }
    g.count();
    changed++;
  }
  return changed;
}

// A model file read for rewriting: {model (its fields), graph (the graph's
// fields), g (the Graph of its nodes)}, or null when it holds no graph.
export function readModel(bytes) {
  const model = fields(bytes);
  const graphField = model.find((f) => f.no === 7);
  if (!graphField) return null;
  const graph = fields(graphField.value);
  const nodes = graph.filter((f) => f.no === 1).map((f) => parseNode(f.value));
  const keep = new Set();
  for (const f of graph) {
    if (f.no !== 12) continue;
    const name = fields(f.value).find((y) => y.no === 1);
    if (name) keep.add(text(name.value));
  }
  return { model, graph, g: new Graph(nodes, keep) };
}

// The bytes of a model read by readModel with its nodes as they are now:
// `graphExtra` fields added to the graph, `replace(field)` giving the bytes
// of each of the model's other fields (by default the field as it was).
export function writeModel({ model, graph, g }, graphExtra = [], replace = (f) => f.raw) {
  // Constants nothing reads any more are left out.
  g.count();
  const live = g.nodes.filter((n) => !n.dead && (n.op !== 'Constant' || n.outputs.some((o) => g.uses.has(o) || g.keep.has(o))));
  const graphParts = [];
  for (const n of live) {
    const body = encodeNode(n);
    graphParts.push(varint(1 * 8 + 2), varint(body.length), body);
  }
  for (const f of graph) if (f.no !== 1) graphParts.push(f.raw);
  graphParts.push(...graphExtra);
  const graphLength = graphParts.reduce((a, p) => a + p.length, 0);
  const parts = [];
  for (const f of model) {
    if (f.no === 7) parts.push(varint(7 * 8 + 2), varint(graphLength), ...graphParts);
    else parts.push(replace(f));
  }
  return join(parts);
}

// The model's bytes with its graph rewritten as above; the input unchanged
// when it holds nothing to rewrite.
export function simplifyModel(bytes) {
  const read = readModel(bytes);
  if (!read) return bytes;
  const { g } = read;
  const changed = foldAfterConv(g) + hardSwish(g) + foldBeforeConv(g);
  if (!changed) return bytes;
  return writeModel(read);
}
