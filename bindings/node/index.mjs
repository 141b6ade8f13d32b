// The ES module entry: the same classes and functions as the CommonJS one (index.js).
import kelmor from './index.js';

export const {
  Listener,
  KelmorError,
  LibraryNotFoundError,
  ModelNotFoundError,
  NoDeviceError,
  libraryVersion,
  LIBRARY_ENV,
  LIBRARY_FILE,
  version,
} = kelmor;
export default kelmor;
