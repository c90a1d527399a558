interface VelmarMessageHandler {
  postMessage(message: string): void;
}

interface Window {
  /** Present inside the installer's web view. */
  webkit?: { messageHandlers?: { velmar?: VelmarMessageHandler } };
  /** What the host calls to deliver replies, channel records and events. */
  __velmar?: { receive: (message: never) => void };
  /** Injected by the host at document start when the manifest URL is overridden. */
  __velmarConfig?: { manifestUrl?: unknown };
}
