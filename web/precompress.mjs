#!/usr/bin/env node
// Build step after Vite: writes the gzip and brotli forms of each hashed
// text asset beside it ("x.js.gz", "x.js.br"), so that the server sends
// them as they are to a browser that accepts them and never compresses at
// run time. Node's own zlib; a form that saves too little is left out.
//
//   node precompress.mjs <bundle dir>
import fs from 'node:fs'
import path from 'node:path'
import zlib from 'node:zlib'

const kMinBytes = 1024
const kText = /\.(js|mjs|css|svg|json|html|txt|map)$/

const dir = path.join(process.argv[2] ?? 'dist', 'assets')
if (!fs.existsSync(dir)) process.exit(0)
let files = 0
let before = 0
let after = 0
for (const name of fs.readdirSync(dir)) {
  if (!kText.test(name)) continue
  const file = path.join(dir, name)
  const data = fs.readFileSync(file)
  if (data.length < kMinBytes) continue
  const gz = zlib.gzipSync(data, { level: 9 })
  const br = zlib.brotliCompressSync(data, {
    params: {
      [zlib.constants.BROTLI_PARAM_QUALITY]: 11,
      [zlib.constants.BROTLI_PARAM_SIZE_HINT]: data.length,
      [zlib.constants.BROTLI_PARAM_MODE]: zlib.constants.BROTLI_MODE_TEXT,
    },
  })
  // Worth it only when it saves a tenth or more.
  if (gz.length < data.length * 0.9) fs.writeFileSync(file + '.gz', gz)
  if (br.length < data.length * 0.9) fs.writeFileSync(file + '.br', br)
  files++
  before += data.length
  after += Math.min(br.length, gz.length, data.length)
}
console.log(`precompressed ${files} assets: ${(before / 1024).toFixed(0)} KiB to ${(after / 1024).toFixed(0)} KiB`)
