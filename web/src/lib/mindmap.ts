// The mind map of a page: the title in the centre, h2 headings as the
// first branches, h3 headings below them, and paragraphs and list items
// as leaves under the nearest heading.
export interface MindNode {
  text: string
  level: number
  children: MindNode[]
}

function textOf(el: Element): string {
  return (el.textContent ?? '').replace(/\s+/g, ' ').trim()
}

export function mindMap(title: string, html: string, parse: (h: string) => Document = (h) => new DOMParser().parseFromString(h, 'text/html')): MindNode {
  const root: MindNode = { text: title.trim() || '未命名页面', level: 0, children: [] }
  const doc = parse(`<body>${html}</body>`)
  let h2: MindNode | null = null
  let h3: MindNode | null = null
  const leaf = (text: string) => {
    if (!text) return
    const parent = h3 ?? h2 ?? root
    parent.children.push({ text, level: parent.level + 1, children: [] })
  }
  const walk = (el: Element) => {
    const tag = el.tagName.toLowerCase()
    if (tag === 'h2') {
      h2 = { text: textOf(el), level: 1, children: [] }
      h3 = null
      root.children.push(h2)
    } else if (tag === 'h3') {
      h3 = { text: textOf(el), level: (h2 ? 2 : 1), children: [] }
      ;(h2 ?? root).children.push(h3)
    } else if (tag === 'ul' || tag === 'ol') {
      for (const li of Array.from(el.children)) if (li.tagName.toLowerCase() === 'li') leaf(textOf(li))
    } else if (tag === 'p' || tag === 'li') {
      leaf(textOf(el))
    } else {
      for (const c of Array.from(el.children)) walk(c)
    }
  }
  for (const c of Array.from(doc.body.children)) walk(c)
  return root
}

export interface Placed {
  node: MindNode
  x: number
  y: number
  parent: Placed | null
}

// A left-to-right tree: each leaf takes one row; a branch sits in the
// middle of its rows.
export function layoutMindMap(root: MindNode, colWidth = 200, rowHeight = 34): { placed: Placed[]; width: number; height: number } {
  const placed: Placed[] = []
  let row = 0
  let depth = 0
  const place = (n: MindNode, level: number, parent: Placed | null): Placed => {
    depth = Math.max(depth, level)
    const p: Placed = { node: n, x: level * colWidth, y: 0, parent }
    placed.push(p)
    if (!n.children.length) {
      p.y = row * rowHeight
      row++
    } else {
      const kids = n.children.map((c) => place(c, level + 1, p))
      p.y = (kids[0].y + kids[kids.length - 1].y) / 2
    }
    return p
  }
  place(root, 0, null)
  return { placed, width: (depth + 1) * colWidth, height: Math.max(row, 1) * rowHeight }
}
