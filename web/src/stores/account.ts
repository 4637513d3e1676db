// The account the server is logged in with, and the site options of the
// account service. `unavailable` is set when the server has no account
// service configured (its account routes answer 503); the pages then show
// a calm explanation instead of an error.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { account, accountUnavailable, type AccountUser, type SiteOptions } from '@/api/account'
import { describeFailure, type Failure } from '@/api/errors'
import { errorText } from '@/api/http'

export const useAccountStore = defineStore('account', () => {
  const user = ref<AccountUser | null>(null)
  const loaded = ref(false)
  const options = ref<SiteOptions | null>(null)
  const unavailable = ref(false)
  const unavailableText = ref('')
  const error = ref<Failure | null>(null)

  function noteFailure(err: unknown) {
    if (accountUnavailable(err)) {
      unavailable.value = true
      unavailableText.value = errorText(err)
    } else {
      error.value = describeFailure(err)
    }
  }

  async function refresh() {
    error.value = null
    try {
      user.value = await account.me()
    } catch (err) {
      noteFailure(err)
    } finally {
      loaded.value = true
    }
  }

  async function loadOptions() {
    try {
      options.value = await account.siteOptions()
      unavailable.value = false
    } catch (err) {
      noteFailure(err)
    }
  }

  async function login(name: string, password: string, captcha: string) {
    user.value = await account.login(name, password, captcha)
  }

  async function register(sms: boolean, fields: Record<string, string>) {
    user.value = await account.register(sms, fields)
  }

  async function logout() {
    await account.logout()
    user.value = null
  }

  return { user, loaded, options, unavailable, unavailableText, error, refresh, loadOptions, login, register, logout, noteFailure }
})
