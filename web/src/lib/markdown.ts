// Message text as HTML: markdown-it without raw HTML, then DOMPurify, so
// nothing a model writes can run script or style the page. Links open
// outside the app. Images from other hosts come out held (their address in
// data-remote-src, no src), for showHeldImages to put placeholders in.
import MarkdownIt from 'markdown-it'
import DOMPurify from 'dompurify'
import { isRemoteImage, kHeldSrc } from './remoteimage'

const md = new MarkdownIt({ html: false, linkify: true, breaks: true })

const defaultLink = md.renderer.rules.link_open ?? ((tokens, idx, options, _env, self) => self.renderToken(tokens, idx, options))
md.renderer.rules.link_open = (tokens, idx, options, env, self) => {
  tokens[idx].attrSet('target', '_blank')
  tokens[idx].attrSet('rel', 'noopener noreferrer')
  return defaultLink(tokens, idx, options, env, self)
}

const defaultImage = md.renderer.rules.image ?? ((tokens, idx, options, _env, self) => self.renderToken(tokens, idx, options))
md.renderer.rules.image = (tokens, idx, options, env, self) => {
  const t = tokens[idx]
  const src = String(t.attrGet('src') ?? '')
  if (isRemoteImage(src)) {
    t.attrs = (t.attrs ?? []).filter(([name]) => name !== 'src')
    t.attrSet(kHeldSrc, src)
  }
  return defaultImage(tokens, idx, options, env, self)
}

let hooked = false
function purifier() {
  if (!hooked) {
    // Keep only links to web and mail addresses; anything else loses its href.
    DOMPurify.addHook('afterSanitizeAttributes', (node) => {
      if (node.tagName === 'A') {
        const href = node.getAttribute('href') || ''
        if (!/^(https?:|mailto:|#)/i.test(href)) node.removeAttribute('href')
        node.setAttribute('target', '_blank')
        node.setAttribute('rel', 'noopener noreferrer')
      }
    })
    hooked = true
  }
  return DOMPurify
}

export function renderMarkdown(text: string): string {
  const html = md.render(text ?? '')
  return purifier().sanitize(html, {
    ALLOWED_ATTR: ['href', 'target', 'rel', 'title', 'alt', 'src', 'class', 'start', 'colspan', 'rowspan', 'align'],
    FORBID_TAGS: ['style', 'script', 'iframe', 'form', 'input', 'textarea', 'button', 'object', 'embed'],
  })
}
