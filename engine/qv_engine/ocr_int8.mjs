// The recognition model's full convolutions in 8 bits, for ONNX Runtime's
// integer convolution kernels: on one core they take about a fifth off the
// recogniser's time, which is most of a page's.
//
// Each convolution over all channels (group 1) deep enough to gain (see
// MIN_DEPTH) whose input and output have a measured range gets quantise/dequantise pairs around it in the standard
// form the runtime fuses into one 8-bit convolution:
//   x -> QuantizeLinear -> DequantizeLinear -> Conv -> QuantizeLinear -> DequantizeLinear -> y
// with the weights as signed bytes, one scale per output channel, and the
// bias as 32-bit integers at the input scale times the weight scale. Input
// and output use unsigned bytes over the range the tensor took when the
// float model read sample lines (ocr_rec_ranges.json, made by
// engine/tools/ocr_calibrate.mjs). Depthwise convolutions stay in float: in
// 8 bits they gain nothing here and cost accuracy.
//
// The per-channel weight scale needs operator set 13; the recogniser is
// written for set 9, so its Slice and Squeeze nodes are rewritten to the
// later form (their attributes become inputs). A graph holding an operator
// not known to mean the same in both sets is left in float.
import {
  readModel,
  writeModel,
  fields,
  join,
  varint,
  bytesField,
  stringField,
  varintField,
  text,
  intAttr,
  attrInt,
  constantNode,
} from './ocr_graph.mjs';

// Tensor element types (onnx.proto).
const UINT8 = 2;
const INT8 = 3;
const INT32 = 6;
const INT64 = 7;
const OPSET = 13;

// Operators whose meaning at operator set 13 is the one they had from set 9
// for every use a converted model makes of them (Softmax changed for axes
// other than the last; the recogniser's softmaxes run over the last axis,
// and the tests compare its readings with the float model's).
const SAME_AT_13 = new Set([
  'Add', 'AveragePool', 'BatchNormalization', 'Cast', 'Concat', 'Constant', 'Conv', 'Div',
  'GlobalAveragePool', 'HardSigmoid', 'MatMul', 'Mul', 'Pow', 'ReduceMean', 'Relu', 'Reshape',
  'Shape', 'Sigmoid', 'Softmax', 'Sqrt', 'Sub', 'Transpose',
]);
// Rewritten to their set-13 form here.
const REWRITTEN = new Set(['Slice', 'Squeeze']);

function node(op, inputs, outputs, rest = []) {
  return { inputs, outputs, op, domain: '', attrs: new Map(), rest, raw: null };
}

// The integers of an attribute, exactly (negative ones are ten-byte varints).
function attrBigInts(n, name) {
  const a = n.attrs.get(name);
  if (!a) return null;
  const out = [];
  const one = (buf, pos) => {
    let v = 0n;
    let shift = 0n;
    for (;;) {
      const b = buf[pos++];
      v |= BigInt(b & 0x7f) << shift;
      if (!(b & 0x80)) return [BigInt.asIntN(64, v), pos];
      shift += 7n;
    }
  };
  for (const y of a) {
    if (y.no !== 8) continue;
    // A single value arrives as a varint field (its raw bytes hold the key
    // first), several as a packed run.
    if (y.wire === 0) out.push(one(y.raw, varint(y.no * 8).length)[0]);
    else for (let p = 0; p < y.value.length; ) {
      let v;
      [v, p] = one(y.value, p);
      out.push(v);
    }
  }
  return out;
}

// Slice (before set 10) and Squeeze as operator set 13 writes them; false
// when one cannot be.
function rewriteForOpset13(g, opset) {
  let serial = 0;
  for (const n of [...g.nodes]) {
    if (n.dead || !REWRITTEN.has(n.op) || (n.op === 'Slice' && opset >= 10)) continue;
    const names = n.op === 'Slice' ? ['starts', 'ends', 'axes'] : ['axes'];
    const values = names.map((a) => attrBigInts(n, a));
    if (n.inputs.length !== 1) return false;
    if (n.op === 'Slice' && (!values[0] || !values[1])) return false;
    const extra = [];
    for (let k = 0; k < names.length; k++) {
      if (!values[k]) continue;
      const name = `${n.outputs[0]}_${names[k]}${serial++}`;
      extra.push(constantNode(name, [values[k].length], BigInt64Array.from(values[k]), INT64));
      n.inputs.push(name);
    }
    g.nodes.splice(g.nodes.indexOf(n), 0, ...extra);
    n.rest = n.rest.filter((raw) => {
      const [f] = fields(raw);
      if (f.no !== 5) return true;
      const name = fields(f.value).find((y) => y.no === 1);
      return !(name && names.includes(text(name.value)));
    });
    n.attrs = new Map();
    n.raw = null;
  }
  return true;
}

// Scale and zero point of unsigned bytes over [lo, hi] (widened to hold 0).
function byteRange([lo, hi]) {
  lo = Math.min(lo, 0);
  hi = Math.max(hi, 0);
  const scale = Math.max(hi - lo, 1e-6) / 255;
  return { scale, zero: Math.max(0, Math.min(255, Math.round(-lo / scale))) };
}

// Quantise/dequantise pairs around one convolution (see the top); false when
// its weights or bias are not constants of the expected shape.
function quantiseConv(g, conv, ranges, tag) {
  const p = g.convParams(conv);
  if (!p) return false;
  const x = byteRange(ranges[conv.inputs[0]]);
  const y = byteRange(ranges[conv.outputs[0]]);
  const outs = p.w.dims[0];
  const per = p.w.data.length / outs;
  const wq = new Int8Array(p.w.data.length);
  const ws = new Float32Array(outs);
  const bq = new Int32Array(outs);
  const bs = new Float32Array(outs);
  for (let o = 0; o < outs; o++) {
    let most = 0;
    for (let k = 0; k < per; k++) most = Math.max(most, Math.abs(p.w.data[o * per + k]));
    ws[o] = most > 0 ? most / 127 : 1;
    for (let k = 0; k < per; k++) wq[o * per + k] = Math.round(p.w.data[o * per + k] / ws[o]);
    bs[o] = x.scale * ws[o];
    bq[o] = Math.max(-0x7fffffff, Math.min(0x7fffffff, Math.round(p.b.data[o] / bs[o])));
  }
  const c = (suffix, dims, data, type) => constantNode(tag + suffix, dims, data, type);
  const consts = [
    c('x_scale', [], Float32Array.of(x.scale)),
    c('x_zero', [], Uint8Array.of(x.zero), UINT8),
    c('y_scale', [], Float32Array.of(y.scale)),
    c('y_zero', [], Uint8Array.of(y.zero), UINT8),
    c('w', p.w.dims, wq, INT8),
    c('w_scale', [outs], ws),
    c('w_zero', [outs], new Int8Array(outs), INT8),
    c('b', [outs], bq, INT32),
    c('b_scale', [outs], bs),
    c('b_zero', [outs], new Int32Array(outs), INT32),
  ];
  const axis0 = [intAttr('axis', 0)];
  const out = conv.outputs[0];
  const before = [
    ...consts,
    node('QuantizeLinear', [conv.inputs[0], tag + 'x_scale', tag + 'x_zero'], [tag + 'xq']),
    node('DequantizeLinear', [tag + 'xq', tag + 'x_scale', tag + 'x_zero'], [tag + 'xd']),
    node('DequantizeLinear', [tag + 'w', tag + 'w_scale', tag + 'w_zero'], [tag + 'wd'], axis0),
    node('DequantizeLinear', [tag + 'b', tag + 'b_scale', tag + 'b_zero'], [tag + 'bd'], axis0),
  ];
  const after = [
    node('QuantizeLinear', [tag + 'y', tag + 'y_scale', tag + 'y_zero'], [tag + 'yq']),
    node('DequantizeLinear', [tag + 'yq', tag + 'y_scale', tag + 'y_zero'], [out]),
  ];
  conv.inputs = [tag + 'xd', tag + 'wd', tag + 'bd'];
  conv.outputs = [tag + 'y'];
  conv.raw = null;
  const at = g.nodes.indexOf(conv);
  g.nodes.splice(at, 1, ...before, conv, ...after);
  return true;
}

// The names of the tensors each full convolution reads and writes, the ones
// whose ranges the 8-bit model needs.
function fullConvs(g) {
  return g.nodes.filter((n) => !n.dead && n.op === 'Conv' && (attrInt(n, 'group') ?? 1) === 1 && n.inputs.length >= 2);
}

// A convolution with fewer multiply-adds than this per output value (input
// channels times kernel size) costs more in converting its input and output
// to bytes and back than it saves: the recogniser's first, wide and shallow
// layers stay in float (a quarter off the recogniser's time with them left
// out, a fifth with them in).
const MIN_DEPTH = 128;
function deep(g, conv) {
  const w = g.constant(conv.inputs[1]);
  return !!w && w.dims.length === 4 && w.dims[1] * w.dims[2] * w.dims[3] >= MIN_DEPTH;
}

// The model's default operator set version, or 0.
function opsetOf(model) {
  for (const f of model) {
    if (f.no !== 8) continue;
    const set = fields(f.value);
    const domain = set.find((y) => y.no === 1);
    if (domain && text(domain.value) !== '' && text(domain.value) !== 'ai.onnx') continue;
    return set.find((y) => y.no === 2)?.value ?? 0;
  }
  return 0;
}

// The (simplified) recognition model with its full convolutions in 8 bits,
// given the ranges {tensor name: [lo, hi]} its tensors took; the input
// unchanged when no convolution has ranges or its operators cannot move to
// operator set 13.
export function quantiseModel(bytes, ranges) {
  const read = readModel(bytes);
  if (!read) return bytes;
  const { model, g } = read;
  const opset = opsetOf(model);
  if (opset < 9 || opset > OPSET) return bytes;
  if (g.nodes.some((n) => n.domain !== '' || !(SAME_AT_13.has(n.op) || REWRITTEN.has(n.op)))) return bytes;
  const convs = fullConvs(g).filter((n) => ranges[n.inputs[0]] && ranges[n.outputs[0]] && deep(g, n));
  if (!convs.length) return bytes;
  if (opset < OPSET && !rewriteForOpset13(g, opset)) return bytes;
  let count = 0;
  convs.forEach((conv, k) => {
    if (quantiseConv(g, conv, ranges, `int8_${k}_`)) count++;
  });
  if (!count) return bytes;
  const opsetField = bytesField(8, join([stringField(1, ''), varintField(2, OPSET)]));
  return writeModel(read, [], (f) => {
    if (f.no !== 8) return f.raw;
    const domain = fields(f.value).find((y) => y.no === 1);
    return !domain || text(domain.value) === '' || text(domain.value) === 'ai.onnx' ? opsetField : f.raw;
  });
}

// For measuring the ranges: the model with every full convolution's input
// and output added to the graph's outputs, and their names.
export function withConvOutputs(bytes) {
  const read = readModel(bytes);
  if (!read) return null;
  const names = [...new Set(fullConvs(read.g).flatMap((n) => [n.inputs[0], n.outputs[0]]))];
  // ValueInfoProto {name, type: TypeProto {tensor_type: {elem_type float}}}.
  const floatType = bytesField(1, varintField(1, 1));
  const extra = names.map((name) => bytesField(12, join([stringField(1, name), bytesField(2, floatType)])));
  return { bytes: writeModel(read, extra), names };
}
