import { computed } from 'vue'
import { useRoute } from 'vue-router'
import { pageMarker } from '@/lib/page'

// The page marker of the current route, for the root element of a view.
export function usePageMarker() {
  const route = useRoute()
  return computed(() => pageMarker(route.path))
}
