import { mount } from 'svelte';
import App from './App.svelte';
import { installInputGuards } from './input';
import type { InstallerState } from './state.svelte';

/** Installs the page-wide input handling and mounts the wizard into #app. */
export function start(store: InstallerState, doc: Document = document): ReturnType<typeof mount> {
  const target = doc.getElementById('app');
  if (!target) throw new Error('#app element not found in index.html');
  installInputGuards(doc.defaultView ?? window);
  return mount(App, { target, props: { store } });
}
