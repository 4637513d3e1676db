// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest'
import { finishPrompt, promptState, promptText } from './prompt'

function unload(): boolean {
  const e = new Event('beforeunload', { cancelable: true })
  window.dispatchEvent(e)
  return e.defaultPrevented
}

describe('the text prompt', () => {
  it('asks before a reload only while it holds text typed into it', async () => {
    expect(unload()).toBe(false)
    const answer = promptText('新建笔记本', '旧名字')
    expect(unload()).toBe(false)
    promptState.value = '新名字'
    expect(unload()).toBe(true)
    finishPrompt(true)
    expect(await answer).toBe('新名字')
    expect(unload()).toBe(false)
  })
})
