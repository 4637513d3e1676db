// What stored page HTML may show: the tags of a mind-map page, and images
// only from the notebook image route or the web. Everything else is
// dropped before it reaches the page.
import DOMPurify from 'dompurify'

export const kPageTags = ['h2', 'h3', 'p', 'ul', 'ol', 'li', 'br', 'strong', 'em']

const kImageRoute = /^\/api\/notebooks\/[A-Za-z0-9_-]+\/images\/[A-Za-z0-9_-]+$/

// Links and sources are kept only when they are http, https or the
// notebook image route.
export function safeURL(url: string, allowImageRoute = false): boolean {
  const u = (url || '').trim()
  if (allowImageRoute && kImageRoute.test(u)) return true
  return /^https?:\/\/[^\s]+$/i.test(u)
}

let hooked = false
function hook() {
  if (hooked) return
  hooked = true
  DOMPurify.addHook('uponSanitizeAttribute', (node, data) => {
    if (data.attrName === 'src' && node.nodeName === 'IMG' && !safeURL(data.attrValue, true)) data.keepAttr = false
    if (data.attrName === 'href' && !safeURL(data.attrValue)) data.keepAttr = false
  })
  DOMPurify.addHook('afterSanitizeElements', (node) => {
    if (node.nodeName === 'IMG' && !(node as Element).getAttribute('src')) node.parentNode?.removeChild(node)
  })
}

// Page HTML for showing or editing: the mind-map tags, plus images when
// asked.
export function sanitizePage(html: string, images = true): string {
  hook()
  return DOMPurify.sanitize(html || '', {
    ALLOWED_TAGS: images ? [...kPageTags, 'img'] : kPageTags,
    ALLOWED_ATTR: images ? ['src', 'alt'] : [],
    ALLOW_DATA_ATTR: false,
  }) as string
}
