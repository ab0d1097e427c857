// Pixel work on RGB page images for OCR: {width, height, data} with three bytes
// a pixel, row by row. Everything here is plain JavaScript on one thread, sized
// for page images of a few megapixels.

// Bilinear resize of the image, or of its part `box` {x0, y0, x1, y1} (as
// if cropped first). The source columns and weights of each output column are
// worked out once, not per pixel.
export function resize(img, w, h, box = null) {
  const out = Buffer.alloc(w * h * 3);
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
    left[x] = (bx + x0) * 3;
    right[x] = (bx + Math.min(iw - 1, x0 + 1)) * 3;
    wx[x] = fx - x0;
  }
  let o = 0;
  for (let y = 0; y < h; y++) {
    const fy = Math.min(ih - 1, Math.max(0, (y + 0.5) * sy - 0.5));
    const y0 = Math.floor(fy);
    const dy = fy - y0;
    const top = (by + y0) * stride * 3;
    const bottom = (by + Math.min(ih - 1, y0 + 1)) * stride * 3;
    for (let x = 0; x < w; x++) {
      const a = top + left[x];
      const b = top + right[x];
      const d = bottom + left[x];
      const e = bottom + right[x];
      const dx = wx[x];
      for (let c = 0; c < 3; c++) {
        const upper = src[a + c] + (src[b + c] - src[a + c]) * dx;
        const lower = src[d + c] + (src[e + c] - src[d + c]) * dx;
        out[o++] = (upper + (lower - upper) * dy + 0.5) | 0;
      }
    }
  }
  return { width: w, height: h, data: out };
}

// The model input of an RGB image: planes of (value / 255 - mean) / std per
// colour, written into `input` (batch item `item`, planes `stride` wide, the
// image at their left).
export function toPlanes(img, mean, std, input, item = 0, stride = img.width, rows = img.height) {
  const { width: w, height: h, data } = img;
  const plane = stride * rows;
  const base = item * 3 * plane;
  for (let c = 0; c < 3; c++) {
    const table = new Float32Array(256);
    for (let v = 0; v < 256; v++) table[v] = (v / 255 - mean[c]) / std[c];
    const p = base + c * plane;
    for (let y = 0; y < h; y++) {
      const row = p + y * stride;
      for (let x = 0, s = y * w * 3 + c; x < w; x++, s += 3) input[row + x] = table[data[s]];
    }
  }
}

// The page turned by a quarter turn clockwise (turns = 1), half a turn (2) or
// three quarters (3); 0 returns the page itself.
export function rotateQuarter(img, turns) {
  const t = ((turns % 4) + 4) % 4;
  if (t === 0) return img;
  const { width: w, height: h, data } = img;
  const ow = t === 2 ? w : h;
  const oh = t === 2 ? h : w;
  const out = Buffer.alloc(w * h * 3);
  // Where source pixel (x, y) lands: o = start + x * stepX + y * stepY (in pixels).
  const [start, stepX, stepY] =
    t === 1 ? [h - 1, ow, -1] : t === 2 ? [w * h - 1, -1, -ow] : [(oh - 1) * ow, -ow, 1];
  for (let y = 0, s = 0; y < h; y++) {
    let o = (start + y * stepY) * 3;
    const step = stepX * 3;
    for (let x = 0; x < w; x++, s += 3, o += step) {
      out[o] = data[s];
      out[o + 1] = data[s + 1];
      out[o + 2] = data[s + 2];
    }
  }
  return { width: ow, height: oh, data: out };
}

// The page turned by a small angle (degrees, positive turns the content
// clockwise on screen) about its centre, same size, corners filled white.
export function rotateSmall(img, degrees) {
  const { width: w, height: h, data } = img;
  const out = Buffer.alloc(w * h * 3, 255);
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
    for (let x = 0, o = y * w * 3; x < w; x++, o += 3, fx += cos, fy -= sin) {
      if (fx < 0 || fy < 0 || fx > w - 1 || fy > h - 1) continue;
      const x0 = Math.floor(fx);
      const y0 = Math.floor(fy);
      const dx = fx - x0;
      const dy = fy - y0;
      const a = (y0 * w + x0) * 3;
      const b = x0 + 1 < w ? a + 3 : a;
      const d = y0 + 1 < h ? a + w * 3 : a;
      const e = x0 + 1 < w ? d + 3 : d;
      for (let c = 0; c < 3; c++) {
        const upper = data[a + c] + (data[b + c] - data[a + c]) * dx;
        const lower = data[d + c] + (data[e + c] - data[d + c]) * dx;
        out[o + c] = (upper + (lower - upper) * dy + 0.5) | 0;
      }
    }
  }
  return { width: w, height: h, data: out };
}

// Grey levels (0 black .. 255 white) of an RGB image.
export function grey(img) {
  const n = img.width * img.height;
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
