// Helpers shared by the browser scenarios.
import net from 'node:net'
import path from 'node:path'

export function expect(cond, what) {
  if (!cond) throw new Error(`expected ${what}`)
}

export async function open(page, ctx, p) {
  await page.goto(ctx.base + p, { waitUntil: 'load' })
  await page.locator('.nav').waitFor()
}

// Sends a chat message from the composer.
export async function send(page, text) {
  const box = page.locator('[data-test=composer-input] textarea')
  await box.fill(text)
  await page.locator('[data-test=send]').click()
}

// Clicks an entry of the side menu. The menu's "more" hint lies over its
// lower edge and comes or goes in the frame after the menu scrolls, so a
// click that has to scroll the menu can press on the entry and let go on
// the hint, and then no click reaches the entry. The entry is brought to the
// middle of the menu first and clicked once nothing lies over it.
export async function clickMenuEntry(page, name) {
  const entry = page.locator(`[data-test=nav-${name}]`)
  const el = await entry.elementHandle()
  try {
    await el.evaluate((e) => e.scrollIntoView({ block: 'center', behavior: 'instant' }))
    await page.waitForFunction((e) => {
      const r = e.getBoundingClientRect()
      const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2)
      return !!hit && e.contains(hit)
    }, el)
  } finally {
    await el.dispose()
  }
  await entry.click()
}

// A load as the printed link makes it: the token in the query gets the
// cookie and a redirect to the same path without it.
export async function openWithToken(page, ctx, p) {
  const sep = p.includes('?') ? '&' : '?'
  return page.goto(`${ctx.base}${p}${sep}token=${ctx.token}`, { waitUntil: 'load' })
}

// A failure shown with its 详情 toggle: the server's own words are folded
// behind it, and open it shows them.
export async function rawBehindToggle(box, raw) {
  const text = await box.innerText()
  expect(!text.includes(raw), `"${raw}" to stay folded (saw ${text})`)
  await box.locator('[data-test=failure-more]').click()
  await box.locator('[data-test=failure-raw]', { hasText: raw }).waitFor()
}

export async function shot(page, ctx, name) {
  const file = path.join(ctx.outDir, `${name}.png`)
  await page.screenshot({ path: file })
  ctx.notes.push(`screenshot ${file}`)
}

export async function setTheme(page, theme) {
  await page.evaluate((t) => window.localStorage.setItem('agent-theme', t), theme)
  await page.reload({ waitUntil: 'load' })
  await page.locator('.nav').waitFor()
  const dark = await page.evaluate(() => document.documentElement.classList.contains('dark'))
  expect(dark === (theme === 'dark'), `the ${theme} theme to be applied`)
}

// The message toasts shown from now on, each noted once, however briefly it
// stayed: a toast is gone after a few seconds, and a busy machine may look
// later than that. Made before the action whose toast a flow waits for.
export async function watchToasts(page) {
  await page.evaluate(() => {
    // Each watch notes on its own: an earlier one may still be watching.
    const seen = (window.__toasts = [])
    const noted = new WeakSet()
    const note = () => {
      for (const el of document.querySelectorAll('.n-message')) {
        if (noted.has(el) || !el.textContent) continue
        noted.add(el)
        seen.push({ text: el.textContent, error: el.classList.contains('n-message--error-type') })
      }
    }
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true })
  })
  const toasts = () => page.evaluate(() => window.__toasts)
  return {
    // A toast whose text holds text ('' for any).
    saw: (text) => waitFor(async () => (await toasts()).some((t) => t.text.includes(text)), `the toast "${text}"`),
    sawError: () => waitFor(async () => (await toasts()).some((t) => t.error), 'an error toast'),
  }
}

export async function waitFor(check, what, ms = 60_000) {
  const deadline = Date.now() + ms
  while (Date.now() < deadline) {
    if (await check()) return
    await new Promise((r) => setTimeout(r, 100))
  }
  throw new Error(`timed out waiting for ${what}`)
}

// A port on 127.0.0.1 that was free a moment ago (and that nothing listens
// on now).
export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer()
    s.once('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
}
