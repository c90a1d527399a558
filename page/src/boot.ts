import { mount } from 'svelte';
import App from './App.svelte';
import { installInputGuards } from './input';
import type { InstallerState } from './state.svelte';

/** Installs the page-wide input handling and mounts the wizard into #app. */
export function start(store: InstallerState, doc: Document = document): ReturnType<typeof mount> {
  const target = doc.getElementById('app');
  if (!target) throw new Error('#app element not found in index.html');
  installInputGuards(doc.defaultView ?? window);
  // index.html's first frame shows the detection spinner; the wizard draws the same view in
  // its place within this task, so no frame without it is painted. The new spinner carries
  // on from the angle the old one had reached.
  const turning = target.querySelector('.spinner')?.getAnimations?.()[0]?.currentTime ?? null;
  target.replaceChildren();
  const app = mount(App, { target, props: { store } });
  const spinner = target.querySelector('.spinner')?.getAnimations?.()[0];
  if (spinner && turning !== null) spinner.currentTime = turning;
  return app;
}
