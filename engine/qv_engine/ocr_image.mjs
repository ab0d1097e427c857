// Pixel work on RGB page images for OCR: {width, height, data} with three bytes
// a pixel, row by row. Everything here is plain JavaScript on one thread, sized
// for page images of a few megapixels.

// Writes into out[o..o+2] the colour at (x0 + dx, y0 + dy) of an RGB image
// `w` wide, blended from its four neighbours (x1, y1 the next column and row).
function blend(data, w, x0, x1, y0, y1, dx, dy, out, o) {
  const a = (y0 * w + x0) * 3;
  const b = (y0 * w + x1) * 3;
  const d = (y1 * w + x0) * 3;
  const e = (y1 * w + x1) * 3;
  for (let c = 0; c < 3; c++) {
    out[o + c] = Math.round((data[a + c] * (1 - dx) + data[b + c] * dx) * (1 - dy) + (data[d + c] * (1 - dx) + data[e + c] * dx) * dy);
  }
}

// Bilinear resize.
export function resize(img, w, h) {
  const out = Buffer.alloc(w * h * 3);
  const sx = img.width / w;
  const sy = img.height / h;
  const src = img.data;
  const iw = img.width;
  for (let y = 0; y < h; y++) {
    const fy = Math.min(img.height - 1, Math.max(0, (y + 0.5) * sy - 0.5));
    const y0 = Math.floor(fy);
    const y1 = Math.min(img.height - 1, y0 + 1);
    const dy = fy - y0;
    for (let x = 0; x < w; x++) {
      const fx = Math.min(iw - 1, Math.max(0, (x + 0.5) * sx - 0.5));
      const x0 = Math.floor(fx);
      const x1 = Math.min(iw - 1, x0 + 1);
      blend(src, iw, x0, x1, y0, y1, fx - x0, dy, out, (y * w + x) * 3);
    }
  }
  return { width: w, height: h, data: out };
}

export function crop(img, x0, y0, x1, y1) {
  const w = x1 - x0;
  const h = y1 - y0;
  const data = Buffer.alloc(w * h * 3);
  for (let y = 0; y < h; y++) img.data.copy(data, y * w * 3, ((y0 + y) * img.width + x0) * 3, ((y0 + y) * img.width + x1) * 3);
  return { width: w, height: h, data };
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
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      let nx, ny;
      if (t === 1) [nx, ny] = [h - 1 - y, x];
      else if (t === 2) [nx, ny] = [w - 1 - x, h - 1 - y];
      else [nx, ny] = [y, w - 1 - x];
      const s = (y * w + x) * 3;
      const o = (ny * ow + nx) * 3;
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
    for (let x = 0; x < w; x++) {
      // Inverse mapping: where in the source this output pixel comes from.
      const rx = x - cx;
      const fx = cos * rx + sin * ry + cx;
      const fy = -sin * rx + cos * ry + cy;
      if (fx < 0 || fy < 0 || fx > w - 1 || fy > h - 1) continue;
      const x0 = Math.floor(fx);
      const y0 = Math.floor(fy);
      const x1 = Math.min(w - 1, x0 + 1);
      const y1 = Math.min(h - 1, y0 + 1);
      blend(data, w, x0, x1, y0, y1, fx - x0, fy - y0, out, (y * w + x) * 3);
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
