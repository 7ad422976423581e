#!/usr/bin/env node
// screen.js <ppm> <png> [colour...]: reads a screen capture in binary PPM (what `import ppm:-`
// writes), writes it as a PNG, and prints one line: the capture's hash and, for each colour
// (#rrggbb), how many pixels have exactly it. The screenshot test polls with it until the page
// has painted and stopped changing, then keeps the PNG.
'use strict';
const fs = require('fs');
const zlib = require('zlib');
const crypto = require('crypto');

function readPpm(bytes) {
  // Header: P6, width, height, max value, each separated by white space (comments allowed).
  let at = 0;
  const token = () => {
    for (;;) {
      while (/\s/.test(String.fromCharCode(bytes[at]))) at++;
      if (bytes[at] !== 0x23) break;
      while (bytes[at] !== 0x0a) at++;
    }
    const start = at;
    while (at < bytes.length && !/\s/.test(String.fromCharCode(bytes[at]))) at++;
    return bytes.toString('latin1', start, at);
  };
  if (token() !== 'P6') throw new Error('not a binary PPM');
  const width = Number(token());
  const height = Number(token());
  const max = Number(token());
  at++;
  if (!(width > 0 && height > 0) || max !== 255) throw new Error('unsupported PPM');
  const pixels = bytes.subarray(at, at + width * height * 3);
  if (pixels.length !== width * height * 3) throw new Error('short PPM');
  return { width, height, pixels };
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, tail]);
}

function png({ width, height, pixels }) {
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    rows[y * (width * 3 + 1)] = 0;
    pixels.copy(rows, y * (width * 3 + 1) + 1, y * width * 3, (y + 1) * width * 3);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 2;  // RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(rows, { level: 6 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

function main() {
  const [ppmPath, pngPath, ...colours] = process.argv.slice(2);
  if (!ppmPath || !pngPath) {
    console.error('usage: screen.js <ppm> <png> [#rrggbb...]');
    process.exit(2);
  }
  const image = readPpm(fs.readFileSync(ppmPath));
  const counts = colours.map((hex) => {
    const want = Buffer.from(hex.replace(/^#/, ''), 'hex');
    let n = 0;
    for (let i = 0; i < image.pixels.length; i += 3) {
      if (image.pixels[i] === want[0] && image.pixels[i + 1] === want[1] && image.pixels[i + 2] === want[2]) n++;
    }
    return n;
  });
  fs.writeFileSync(pngPath, png(image));
  const hash = crypto.createHash('sha256').update(image.pixels).digest('hex').slice(0, 16);
  console.log([hash, ...counts].join(' '));
}

main();
