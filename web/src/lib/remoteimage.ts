// Images from other hosts in what a model or an agent wrote load only when
// the user asks: until then a placeholder names the host, and 「加载图片」
// loads that one image (for the rest of the session). An address can carry
// what the model read, so drawing an answer or opening a page must send
// nothing out by itself. What the server serves itself loads as is. The
// page's policy lets no image from another host in: a loaded one comes
// through the server's image relay, which fetches public addresses only.
const allowed = new Set<string>()

export const kLoadImage = '加载图片'

// True for an image address that leaves this server: http(s) on another
// origin, protocol-relative, or anything that does not parse.
export function isRemoteImage(src: string): boolean {
  const s = (src || '').trim()
  if (!s || /^(data|blob):/i.test(s)) return false
  let u: URL
  try {
    u = new URL(s, window.location.href)
  } catch {
    return true
  }
  return u.origin !== window.location.origin
}

export function imageAllowed(src: string): boolean {
  return allowed.has(src)
}

export function remoteHost(src: string): string {
  try {
    return new URL(src, window.location.href).host || src
  } catch {
    return src
  }
}

// The address an image is shown from: the relay's for another host's.
export function shownImage(src: string): string {
  return isRemoteImage(src) ? `/api/remote-image?url=${encodeURIComponent(new URL(src, window.location.href).href)}` : src
}

function realImage(src: string, alt: string): HTMLImageElement {
  const img = document.createElement('img')
  img.alt = alt
  img.src = shownImage(src)
  return img
}

// The placeholder of a held image; loaded() gets the image after a click.
export function remoteImagePlaceholder(src: string, alt: string, loaded?: (img: HTMLImageElement) => void): HTMLElement {
  const box = document.createElement('span')
  box.className = 'hv-remote-image'
  box.dataset.test = 'remote-image'
  const host = document.createElement('span')
  host.className = 'hv-remote-image-host'
  host.textContent = remoteHost(src)
  host.title = alt ? `${alt}（${remoteHost(src)}）` : remoteHost(src)
  const button = document.createElement('button')
  button.type = 'button'
  button.className = 'hv-remote-image-load'
  button.dataset.test = 'load-image'
  button.textContent = kLoadImage
  button.addEventListener('click', (e) => {
    e.preventDefault()
    e.stopPropagation()
    allowed.add(src)
    const img = realImage(src, alt)
    box.replaceWith(img)
    loaded?.(img)
  })
  box.append(host, button)
  return box
}

// The image, or its placeholder while it is from another host and not
// loaded yet.
export function imageOrPlaceholder(src: string, alt: string): HTMLElement {
  if (isRemoteImage(src) && !imageAllowed(src)) return remoteImagePlaceholder(src, alt)
  return realImage(src, alt)
}

// The attribute a held image's address waits in: an <img> without src
// loads nothing.
export const kHeldSrc = 'data-remote-src'

// Turns each held image below root into its placeholder, or back into the
// image when the user has loaded it before.
export function showHeldImages(root: ParentNode) {
  for (const el of Array.from(root.querySelectorAll<HTMLImageElement>(`img[${kHeldSrc}]`))) {
    const src = el.getAttribute(kHeldSrc) || ''
    el.removeAttribute(kHeldSrc)
    if (imageAllowed(src)) {
      el.src = shownImage(src)
    } else {
      el.replaceWith(remoteImagePlaceholder(src, el.getAttribute('alt') || ''))
    }
  }
}
