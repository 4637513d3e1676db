// The kanban boards and categories, and the one board that is open with the
// history of its content for undo. Reads keep their failure in `error`;
// changes throw, for the view to show. Every change to a board's content
// keeps the board as it was before, and undo puts it back through the
// restore route.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { ApiError, errorText } from '@/api/http'
import { kanban as api, notServed, type KanbanBoard, type KanbanBoardSummary, type KanbanCategory } from '@/api/workspace'
import type { ChangeRecord } from '@/live/workspace'
import { boardSnapshot, pushBounded, type BoardSnapshot } from '@/lib/kanban'

export const useKanbanStore = defineStore('kanban', () => {
  const boards = ref<KanbanBoardSummary[]>([])
  const categories = ref<KanbanCategory[]>([])
  const board = ref<KanbanBoard | null>(null)
  const boardId = ref('')
  const error = ref('')
  const unserved = ref(false)
  // The board the route names is not known to the server: its detail, or ''.
  const missing = ref('')
  // The category whose boards the list shows ('' for all).
  const category = ref('')
  const undoStack = ref<BoardSnapshot[]>([])
  // While a card is dragged, live changes of its board wait for the drop.
  const dragging = ref(false)

  function fail(err: unknown) {
    error.value = errorText(err)
    unserved.value = notServed(err)
  }

  // A view that opens starts from nothing, as a fresh page would.
  function reset(id = '') {
    boards.value = []
    categories.value = []
    board.value = null
    boardId.value = id
    error.value = ''
    unserved.value = false
    missing.value = ''
    category.value = ''
    undoStack.value = []
    dragging.value = false
  }

  async function loadList() {
    try {
      ;[boards.value, categories.value] = await Promise.all([api.boards(), api.categories()])
      boards.value ??= []
      categories.value ??= []
      error.value = ''
    } catch (err) {
      fail(err)
    }
  }

  // The first read of a board: a second ask while it runs (the live
  // socket's first open) shares it. Once the board is shown every ask reads
  // afresh, since it may follow a change.
  let boardRead: { id: string; done: Promise<void> } | null = null
  async function loadBoard() {
    if (!boardId.value) {
      board.value = null
      return
    }
    if (missing.value) return
    if (boardRead && boardRead.id === boardId.value && !board.value) return boardRead.done
    const read = { id: boardId.value, done: readBoard(boardId.value) }
    boardRead = read
    try {
      await read.done
    } finally {
      if (boardRead === read) boardRead = null
    }
  }

  async function readBoard(id: string) {
    try {
      board.value = await api.board(id)
      error.value = ''
    } catch (err) {
      if (err instanceof ApiError && err.status === 404 && err.message !== 'Not Found') {
        board.value = null
        missing.value = err.message
      } else fail(err)
    }
  }

  // Another board has its own history.
  function open(id: string) {
    boardId.value = id
    missing.value = ''
    undoStack.value = []
    return loadBoard()
  }

  // What a change record means for what is shown.
  function onChange(c: ChangeRecord) {
    if (c.type === 'catalog' || !boardId.value) loadList()
    else if (c.board_id === boardId.value && !dragging.value) loadBoard()
  }

  // After a reconnect: read again whatever is shown, after a read that
  // runs now; a board the server does not know is not asked for again.
  async function reread() {
    if (!boardId.value) return loadList()
    if (boardRead) await boardRead.done
    if (missing.value) return
    return loadBoard()
  }

  // Runs a change of the open board's content, keeping `before` (the board
  // as it is now, by default) for undo unless the change fails; the board
  // is read again either way.
  async function change<T>(work: () => Promise<T>, before: BoardSnapshot | null = board.value ? boardSnapshot(board.value) : null): Promise<T> {
    if (before) undoStack.value = pushBounded(undoStack.value, before)
    try {
      return await work()
    } catch (err) {
      if (before) undoStack.value = undoStack.value.slice(0, -1)
      throw err
    } finally {
      await loadBoard()
    }
  }

  // Puts the board back as it was before the last change. False when there
  // is nothing to undo.
  async function undo(): Promise<boolean> {
    const snap = undoStack.value.at(-1)
    const b = board.value
    if (!snap || !b) return false
    undoStack.value = undoStack.value.slice(0, -1)
    board.value = await api.restore(b.id, snap)
    return true
  }

  return { boards, categories, board, boardId, error, unserved, missing, category, undoStack, dragging, reset, loadList, loadBoard, open, onChange, reread, change, undo }
})
