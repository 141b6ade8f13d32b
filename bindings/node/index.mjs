// The ES module entry: the same classes and functions as the CommonJS one (index.js).
import kelmor from './index.js';

export const {
  Listener,
  KelmorError,
  LibraryNotFoundError,
  ModelNotFoundError,
  NoDeviceError,
  KeywordError,
  libraryVersion,
  LIBRARY_ENV,
  LIBRARY_FILE,
  CACHE_ENV,
  version,
} = kelmor;
export default kelmor;
