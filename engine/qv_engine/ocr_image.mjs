// Pixel work on page images for OCR: {width, height, data, channels?} with
// three bytes a pixel (RGB), or one (grey, channels 1), row by row. Rendered
// PDF pages stay grey all the way to the models' input, a third of the pixel
// work of colour. Everything here is plain JavaScript on one thread, sized for
// page images of a few megapixels.

// Bytes a pixel of the image.
export const channelsOf = (img) => img.channels ?? 3;
const withChannels = (width, height, data, ch) => (ch === 3 ? { width, height, data } : { width, height, data, channels: ch });

// Bilinear resize of the image, or of its part `box` {x0, y0, x1, y1} (as
// if cropped first). The source columns and weights of each output column are
// worked out once, not per pixel.
export function resize(img, w, h, box = null) {
  const ch = channelsOf(img);
  const out = Buffer.alloc(w * h * ch);
  const { width: stride, data: src } = img;
  const [bx, by] = box ? [box.x0, box.y0] : [0, 0];
  const iw = box ? box.x1 - box.x0 : img.width;
  const ih = box ? box.y1 - box.y0 : img.height;
  const sx = iw / w;
  const sy = ih / h;
  const left = new Int32Array(w);
  const right = new Int32Array(w);
  const wx = new Float32Array(w);
  for (let x = 0; x < w; x++) {
    const fx = Math.min(iw - 1, Math.max(0, (x + 0.5) * sx - 0.5));
    const x0 = Math.floor(fx);
    left[x] = (bx + x0) * ch;
    right[x] = (bx + Math.min(iw - 1, x0 + 1)) * ch;
    wx[x] = fx - x0;
  }
  let o = 0;
  for (let y = 0; y < h; y++) {
    const fy = Math.min(ih - 1, Math.max(0, (y + 0.5) * sy - 0.5));
    const y0 = Math.floor(fy);
    const dy = fy - y0;
    const top = (by + y0) * stride * ch;
    const bottom = (by + Math.min(ih - 1, y0 + 1)) * stride * ch;
    for (let x = 0; x < w; x++) {
      const a = top + left[x];
      const b = top + right[x];
      const d = bottom + left[x];
      const e = bottom + right[x];
      const dx = wx[x];
      for (let c = 0; c < ch; c++) {
        const upper = src[a + c] + (src[b + c] - src[a + c]) * dx;
        const lower = src[d + c] + (src[e + c] - src[d + c]) * dx;
        out[o++] = (upper + (lower - upper) * dy + 0.5) | 0;
      }
    }
  }
  return withChannels(w, h, out, ch);
}

// The model input of an image: planes of (value / 255 - mean) / std per
// colour (a grey image's level in each), written into `input` (batch item
// `item`, planes `stride` wide, the image at their left).
export function toPlanes(img, mean, std, input, item = 0, stride = img.width, rows = img.height) {
  const { width: w, height: h, data } = img;
  const ch = channelsOf(img);
  const plane = stride * rows;
  const base = item * 3 * plane;
  for (let c = 0; c < 3; c++) {
    const table = new Float32Array(256);
    for (let v = 0; v < 256; v++) table[v] = (v / 255 - mean[c]) / std[c];
    const p = base + c * plane;
    for (let y = 0; y < h; y++) {
      const row = p + y * stride;
      for (let x = 0, s = y * w * ch + (ch === 3 ? c : 0); x < w; x++, s += ch) input[row + x] = table[data[s]];
    }
  }
}

// The page turned by a quarter turn clockwise (turns = 1), half a turn (2) or
// three quarters (3); 0 returns the page itself.
export function rotateQuarter(img, turns) {
  const t = ((turns % 4) + 4) % 4;
  if (t === 0) return img;
  const { width: w, height: h, data } = img;
  const ch = channelsOf(img);
  const ow = t === 2 ? w : h;
  const oh = t === 2 ? h : w;
  const out = Buffer.alloc(w * h * ch);
  // Where source pixel (x, y) lands: o = start + x * stepX + y * stepY (in pixels).
  const [start, stepX, stepY] =
    t === 1 ? [h - 1, ow, -1] : t === 2 ? [w * h - 1, -1, -ow] : [(oh - 1) * ow, -ow, 1];
  for (let y = 0, s = 0; y < h; y++) {
    let o = (start + y * stepY) * ch;
    const step = stepX * ch;
    if (ch === 1) {
      for (let x = 0; x < w; x++, s++, o += step) out[o] = data[s];
      continue;
    }
    for (let x = 0; x < w; x++, s += 3, o += step) {
      out[o] = data[s];
      out[o + 1] = data[s + 1];
      out[o + 2] = data[s + 2];
    }
  }
  return withChannels(ow, oh, out, ch);
}

// The page turned by a small angle (degrees, positive turns the content
// clockwise on screen) about its centre, same size, corners filled white.
export function rotateSmall(img, degrees) {
  const { width: w, height: h, data } = img;
  const ch = channelsOf(img);
  const out = Buffer.alloc(w * h * ch, 255);
  const r = (degrees * Math.PI) / 180;
  const cos = Math.cos(r);
  const sin = Math.sin(r);
  const cx = (w - 1) / 2;
  const cy = (h - 1) / 2;
  for (let y = 0; y < h; y++) {
    const ry = y - cy;
    // Inverse mapping: where in the source this output pixel comes from,
    // stepping along the row.
    let fx = cos * -cx + sin * ry + cx;
    let fy = -sin * -cx + cos * ry + cy;
    for (let x = 0, o = y * w * ch; x < w; x++, o += ch, fx += cos, fy -= sin) {
      if (fx < 0 || fy < 0 || fx > w - 1 || fy > h - 1) continue;
      const x0 = Math.floor(fx);
      const y0 = Math.floor(fy);
      const dx = fx - x0;
      const dy = fy - y0;
      const a = (y0 * w + x0) * ch;
      const b = x0 + 1 < w ? a + ch : a;
      const d = y0 + 1 < h ? a + w * ch : a;
      const e = x0 + 1 < w ? d + ch : d;
      for (let c = 0; c < ch; c++) {
        const upper = data[a + c] + (data[b + c] - data[a + c]) * dx;
        const lower = data[d + c] + (data[e + c] - data[d + c]) * dx;
        out[o + c] = (upper + (lower - upper) * dy + 0.5) | 0;
      }
    }
  }
  return withChannels(w, h, out, ch);
}

// Grey levels (0 black .. 255 white) of an image.
export function grey(img) {
  const n = img.width * img.height;
  if (channelsOf(img) === 1) return img.data.subarray(0, n);
  const out = new Uint8Array(n);
  const d = img.data;
  for (let i = 0, j = 0; i < n; i++, j += 3) out[i] = (d[j] * 77 + d[j + 1] * 150 + d[j + 2] * 29) >> 8;
  return out;
}

// Otsu's threshold of grey levels: the level that best splits ink from paper.
export function otsuThreshold(levels) {
  const hist = new Float64Array(256);
  for (let i = 0; i < levels.length; i++) hist[levels[i]]++;
  const total = levels.length;
  let sumAll = 0;
  for (let t = 0; t < 256; t++) sumAll += t * hist[t];
  let sumB = 0;
  let weightB = 0;
  let best = 127;
  let bestVar = -1;
  for (let t = 0; t < 256; t++) {
    weightB += hist[t];
    if (weightB === 0) continue;
    const weightF = total - weightB;
    if (weightF === 0) break;
    sumB += t * hist[t];
    const meanB = sumB / weightB;
    const meanF = (sumAll - sumB) / weightF;
    const between = weightB * weightF * (meanB - meanF) * (meanB - meanF);
    if (between > bestVar) {
      bestVar = between;
      best = t;
    }
  }
  return best;
}
