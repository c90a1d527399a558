import './style.css';
import { start } from './boot';
import { installer } from './state.svelte';

start(installer);
