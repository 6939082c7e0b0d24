#!/usr/bin/python3
"""Seed files for the FITS reader fuzzer (astropy from Debian): run from the project root."""
import numpy as np
from astropy.io import fits
d='fuzz/corpus/fits/'
def save(name, hdul):
    hdul.writeto(d+name, overwrite=True)
x=np.arange(120, dtype='>f4')
h=fits.PrimaryHDU(x); h.header['CDELT1']=2.0; h.header['CRVAL1']=4000.0; h.header['CRPIX1']=1
save('calibrated.fits', fits.HDUList([h]))
save('three.fits', fits.HDUList([fits.PrimaryHDU(), fits.ImageHDU((x*2).astype('>i2')), fits.ImageHDU(x.astype('>f8')), fits.ImageHDU(x.astype('>i4'))]))
save('image2d.fits', fits.HDUList([fits.PrimaryHDU(np.zeros((8,8),'>i2')), fits.ImageHDU(np.arange(100,dtype='>i1').astype('u1'))]))
save('short.fits', fits.HDUList([fits.PrimaryHDU(np.arange(99,dtype='>f4'))]))
b=open(d+'calibrated.fits','rb').read()
open(d+'truncated.fits','wb').write(b[:3500])
# A header whose size lies far beyond the file.
i=b.find(b'NAXIS1  =')
open(d+'lying_naxis1.fits','wb').write(b[:i]+b'NAXIS1  = '+b'100000000000'.rjust(20)+b[i+30:])
# Wavelength keywords that are not numbers (NaN, overflow).
for name, key, value in (('nan_crval.fits', b'CRVAL1  =', b'NaN'), ('overflow_crpix.fits', b'CRPIX1  =', b'1E999')):
    i=b.find(key)
    open(d+name,'wb').write(b[:i]+key+b' '+value.rjust(20)+b[i+30:])
# No tile-compressed seeds: the FITS library's own decompressor crashes on
# damaged tiles that pass the checks of the tile table (see the tests, which
# build such files themselves).
