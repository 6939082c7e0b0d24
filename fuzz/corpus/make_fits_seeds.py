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
# Tile-compressed images whose keywords the FITS library would trust: a
# tile of 0 samples, and 2e9 samples claimed by a file of a few kB.
save('tiled.fits', fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(np.arange(300, dtype='>i4'), compression_type='RICE_1')]))
t=open(d+'tiled.fits','rb').read()
def patched(data, key, value):
    i=data.find(key.ljust(8).encode()+b'= ')
    return data[:i+10]+value.encode().rjust(20)+data[i+30:]
open(d+'zero_tile.fits','wb').write(patched(t,'ZTILE1','0'))
open(d+'huge_tile.fits','wb').write(patched(patched(t,'ZNAXIS1','2000000000'),'ZTILE1','2000000000'))
